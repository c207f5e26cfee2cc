// cloudreg's upload-URL command: an upload target for one file from the stored registration.
#pragma once

#include "VPError.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The command mode of cloudreg: `cloudreg --generate-upload-url FILE`.
inline constexpr const char* VPUploadURLCommandOption = "--generate-upload-url";

enum VPUploadURLCommandStatus : int {
  VPUploadURLCommandSucceeded = 0,
  VPUploadURLCommandNotRegistered = 1,
  VPUploadURLCommandRequestFailed = 2,
};

struct VPUploadTarget {
  std::string method;
  std::string url;
};

// Asks server for an upload target for fileName and waits for the answer. Without one, the error
// (when the service gave one, also in *error) is logged; the target itself never is.
std::optional<VPUploadTarget> VPObtainUploadTarget(const std::string& server,
                                                   const std::vector<unsigned char>& token,
                                                   const std::string& fileName,
                                                   std::optional<VPError>* error = nullptr);

// True when the arguments ask for the command rather than the application.
bool VPIsUploadURLCommand(int argc, const char* const argv[]);

// Reads the stored registration, asks its server for an upload target for fileName and, on
// success, writes the method, the URL and the account as three lines to out.
int VPRunUploadURLCommand(const std::string& fileName, std::ostream& out);
