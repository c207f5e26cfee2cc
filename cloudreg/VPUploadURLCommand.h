// cloudreg's upload-URL command: an upload target for one file from the stored registration.
#pragma once

#include <ostream>
#include <string>

// The command mode of cloudreg: `cloudreg --generate-upload-url FILE`.
inline constexpr const char* VPUploadURLCommandOption = "--generate-upload-url";

enum VPUploadURLCommandStatus : int {
  VPUploadURLCommandSucceeded = 0,
  VPUploadURLCommandNotRegistered = 1,
  VPUploadURLCommandRequestFailed = 2,
};

// True when the arguments ask for the command rather than the application.
bool VPIsUploadURLCommand(int argc, const char* const argv[]);

// Reads the stored registration, asks its server for an upload target for fileName and, on
// success, writes the method, the URL and the account as three lines to out.
int VPRunUploadURLCommand(const std::string& fileName, std::ostream& out);
