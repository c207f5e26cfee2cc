// cloudreg's command line: which mode to run and its arguments, the usage text, the version.
#pragma once

// cloudreg's command line: the application (optionally with a redirect URL), the upload-URL
// command, and the small commands around a registration.

#include <ostream>
#include <string>

struct VPCommandLine {
  enum class Mode {
    Application,
    UploadURL,
    Status,
    SignOut,
    Agent,
    ReleaseHeldJobs,
    Help,
    Version,
    Usage
  };
  Mode mode = Mode::Application;
  std::string url;       // Application: the redirect URL the browser passed, if any
  std::string fileName;  // UploadURL
  std::string problem;   // Usage: what was wrong, e.g. "unknown option: --x"
};

VPCommandLine VPParseCommandLine(int argc, const char* const argv[]);

// The version of the suite, from the build.
const char* VPSuiteVersion();
void VPWriteUsage(std::ostream& out);

enum VPStatusCommandStatus : int { VPStatusRegistered = 0, VPStatusNotRegistered = 1 };
// Prints the registered server and account (never the token).
int VPRunStatusCommand(std::ostream& out);
// Removes the stored registration and any started sign-in; 0 also when there was none.
int VPRunSignOutCommand(std::ostream& out);
