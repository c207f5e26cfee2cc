// The nbp backend as a function of its arguments and descriptors, so tests can run it in-process.
#pragma once

#include <cups/backend.h>

namespace nbp {

struct BackendRun {
  int exitStatus = CUPS_BACKEND_OK;
  bool cancelled = false;  // a SIGTERM stopped the job; the caller ends by that signal
};

// One run of the backend as CUPS starts it: argv[0] the device URI or program name, then job id,
// user, title, copies, options and perhaps a file. Device lines go to outFd, status lines to
// errFd, the job is read from inFd when no file is given. Every file it made is gone on return.
BackendRun runNbpBackend(int argc, const char* const argv[], int inFd, int outFd, int errFd);

}  // namespace nbp
