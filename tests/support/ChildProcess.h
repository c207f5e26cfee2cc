// A program run by a test with its own streams and environment, killed if still running at the end.
#pragma once

#include "TempDir.h"

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // Changes to the test's environment: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env;
  bool inheritEnvironment = true;  // false: the child sees only env's values
  // Closes every descriptor above 2 in the child, so that pipe ends the test holds (made without
  // O_CLOEXEC) cannot keep the child's input open.
  bool closeOtherDescriptors = false;
  int stdinFd = -1;                            // -1: /dev/null
  bool closeStdin = false;                     // start with descriptor 0 closed
  int stdoutFd = -1;                           // -1: captured
  int stderrFd = -1;                           // -1: captured
  std::optional<unsigned long> fileSizeLimit;  // RLIMIT_FSIZE; SIGXFSZ keeps its default action
  bool stderrToStdout = false;                 // standard error joins standard output (2>&1)
  // Fed to standard input through a pipe, which is then closed. Meant for small inputs: the bytes
  // are written before the time-out starts.
  std::optional<std::string> stdinBytes;
  // The child leads a process group of its own, killed as a whole, so that whatever a hung child
  // started goes with it.
  bool ownProcessGroup = false;
  std::chrono::milliseconds timeout = std::chrono::seconds(120);  // runChild's limit
};

struct ChildResult {
  bool exited = false;
  bool timedOut = false;  // still running at the limit, and killed
  int exitStatus = -1;
  int termSignal = 0;
  std::string out;
  std::string err;
  std::vector<std::string> errLines() const;
};

// A program run for a test with its own standard streams (captured in files unless the options
// name descriptors). A child still running when the object goes is killed by its pid.
class ChildProcess {
 public:
  static std::optional<ChildProcess> spawn(const ChildOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  void signal(int signalNumber) const;

  // Waits for the end; nullopt when it has not ended within limit (a hang, not a speed check).
  std::optional<ChildResult> wait(std::chrono::milliseconds limit = std::chrono::seconds(120));

 private:
  ChildProcess() = default;
  void killAndReap();

  pid_t pid_ = -1;
  bool ownProcessGroup_ = false;
  std::unique_ptr<TempDir> captureDir_;
};

// Spawns and waits up to options.timeout; a child that does not end is killed and reported as timed
// out, not exited, with termSignal SIGKILL. argv[0] without a slash is looked up in PATH.
ChildResult runChild(const ChildOptions& options);

// Polls until predicate holds or limit passes; returns the predicate's last value.
template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace test_support

#include <thread>

template <typename Predicate>
bool test_support::waitUntil(Predicate predicate, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline)
      return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
