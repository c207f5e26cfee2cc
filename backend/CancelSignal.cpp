// nbp's SIGTERM handling: the cancel flag, its wake-up pipe and a clean exit by the signal.
#include "CancelSignal.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace nbp {

namespace {

volatile sig_atomic_t cancelRequested = 0;
int wakePipe[2] = {-1, -1};

extern "C" void onTerminate(int) {
  int savedErrno = errno;
  cancelRequested = 1;
  if (wakePipe[1] >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wakePipe[1], &byte, 1);
  }
  errno = savedErrno;
}

}  // namespace

bool CancelSignal::install() {
  bool piped = wakePipe[0] >= 0 || ::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) == 0;

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  // Past a file-size limit a write then fails with EFBIG and is reported, instead of killing the
  // backend with the partial spool file left behind.
  ::sigaction(SIGXFSZ, &ignore, nullptr);

  // No SA_RESTART: a blocking poll or read returns EINTR and the caller looks at the flag.
  struct sigaction terminate {};
  terminate.sa_handler = onTerminate;
  sigemptyset(&terminate.sa_mask);
  ::sigaction(SIGTERM, &terminate, nullptr);
  return piped;
}

bool CancelSignal::requested() {
  return cancelRequested != 0;
}

int CancelSignal::wakeFd() {
  return wakePipe[0];
}

void CancelSignal::terminateBySignal() {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGTERM, &fallback, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGTERM);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(SIGTERM);
  ::_exit(128 + SIGTERM);
}

void CancelSignal::openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
      continue;
    // open() takes the lowest free descriptor, which is fd itself.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd)
      ::close(opened);
  }
}

}  // namespace nbp
