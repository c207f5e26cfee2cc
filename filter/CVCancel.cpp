// psfilter's SIGTERM handler: ends the toolkit child and removes the filter's files, signal-safely.
#include "CVCancel.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

constexpr std::size_t kMaxFiles = 8;
constexpr std::size_t kMaxPath = 1024;

struct OwnedFile {
  volatile sig_atomic_t used = 0;
  char path[kMaxPath] = {};
};

OwnedFile ownedFiles[kMaxFiles];
volatile pid_t child = 0;

// Held while the registry changes, so the handler never sees half an entry.
using TerminateBlocked = CVCancel::Held;

extern "C" void onTerminate(int signalNumber) {
  // The child first: it must not write into a file after it was removed.
  if (const pid_t running = child; running > 0) {
    ::kill(running, SIGKILL);
    while (::waitpid(running, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  for (auto& file : ownedFiles) {
    if (file.used != 0) {
      ::unlink(file.path);
    }
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signalNumber, &fallback, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signalNumber);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signalNumber);
  ::_exit(128 + signalNumber);
}

}  // namespace

CVCancel::Held::Held() {
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &terminate, &_saved);
}

CVCancel::Held::~Held() {
  ::sigprocmask(SIG_SETMASK, &_saved, nullptr);
}

void CVCancel::install() {
  struct sigaction terminate {};
  terminate.sa_handler = onTerminate;
  sigemptyset(&terminate.sa_mask);
  ::sigaction(SIGTERM, &terminate, nullptr);
}

void CVCancel::ownFile(const std::string& path) {
  if (path.empty() || path.size() >= kMaxPath) {
    return;
  }
  const TerminateBlocked blocked;
  for (auto& file : ownedFiles) {
    if (file.used == 0) {
      std::memcpy(file.path, path.c_str(), path.size() + 1);
      // The whole name before the mark that the handler reads.
      std::atomic_signal_fence(std::memory_order_seq_cst);
      file.used = 1;
      return;
    }
  }
}

void CVCancel::disownFile(const std::string& path) {
  const TerminateBlocked blocked;
  for (auto& file : ownedFiles) {
    if (file.used != 0 && path == file.path) {
      file.used = 0;
    }
  }
}

void CVCancel::setChild(pid_t pid) {
  const TerminateBlocked blocked;
  child = pid;
}

pid_t CVCancel::reapChild(pid_t pid, int* status) {
  // Wait without reaping, then reap and forget with the handler held off: until then the pid
  // cannot be given to another process.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  const TerminateBlocked blocked;
  pid_t waited = -1;
  do {
    waited = ::waitpid(pid, status, 0);
  } while (waited < 0 && errno == EINTR);
  if (child == pid) {
    child = 0;
  }
  return waited;
}
