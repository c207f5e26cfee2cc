#pragma once

namespace nbp {

struct BackendRun {
  int exitStatus = 0;
  bool cancelled = false;  // a SIGTERM stopped the job; the caller ends by that signal
};

inline constexpr int kBackendOk = 0;
inline constexpr int kBackendCancel = 5;

// One run of the backend as CUPS starts it: argv[0] the device URI or program name, then job id,
// user, title, copies, options and perhaps a file. Device lines go to outFd, status lines to
// errFd, the job is read from inFd when no file is given. Every file it made is gone on return.
BackendRun runNbpBackend(int argc, const char* const argv[], int inFd, int outFd, int errFd);

}  // namespace nbp
