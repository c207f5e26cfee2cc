// Spawns a program for a test with its standard streams captured, and waits for or kills it.
#include "ChildProcess.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

// Runs a program with fork and exec and turns its wait status and captured streams into a
// ChildResult. spawn prepares arguments, environment and pipe, forks, and feeds the input; the
// child writes into files in a temporary directory that the ChildProcess owns, and wait reads them
// back once the child has ended. pid_ ties the methods together: wait, killAndReap and a move away
// set it to -1, after which no method signals or waits for it. runChild joins the steps and leaves
// a hung child to the destructor.
extern char** environ;

namespace test_support {

// Blank lines are kept and a last line without a newline counts: "a\n\nb" gives three lines, an
// empty err none.
std::vector<std::string> ChildResult::errLines() const {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

namespace {

// A child that stops reading early is not an error of the test's: its status tells.
void writeAll(int fd, const std::string& bytes) {
  // With SIGPIPE ignored, writing to a pipe without a reader fails with EPIPE instead of ending
  // the test process. The previous action is put back before returning.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  // A write may take only part of the bytes: after 60 of 100, the next call starts at byte 60 with
  // 40 left.
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      break;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace

// Gives nullopt only when the pipe or the fork fails. A program that cannot be executed still
// yields a child, which ends with status 127. argv must not be empty, or at(0) throws.
std::optional<ChildProcess> ChildProcess::spawn(const ChildOptions& options) {
  ChildProcess child;
  child.captureDir_ = std::make_unique<TempDir>("child-output");
  const std::string outPath = (child.captureDir_->path() / "stdout").string();
  const std::string errPath = (child.captureDir_->path() / "stderr").string();

  std::map<std::string, std::string> environment;
  for (char** entry = environ; options.inheritEnvironment && *entry != nullptr; ++entry) {
    std::string text = *entry;
    auto equals = text.find('=');
    // Splits at the first '=', so "A=b=c" is name A with value "b=c".
    if (equals != std::string::npos)
      environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Applied after the inherited variables so that these changes win; an empty string sets an empty
  // variable, it does not remove one.
  for (const auto& [name, value] : options.env) {
    if (value)
      environment[name] = *value;
    else
      environment.erase(name);
  }
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : environment)
    envStrings.push_back(name + "=" + value);
  // Holds pointers into envStrings, which therefore must not change any more before the exec.
  std::vector<char*> envp;
  for (auto& text : envStrings)
    envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = options.argv;
  std::vector<char*> argv;
  for (auto& text : argStrings)
    argv.push_back(text.data());
  argv.push_back(nullptr);

  int inputPipe[2] = {-1, -1};
  if (options.stdinBytes && ::pipe2(inputPipe, O_CLOEXEC) != 0)
    return std::nullopt;
  const bool searchPath = options.argv.at(0).find('/') == std::string::npos;

  // All strings and arrays are built before this point: in the child of a threaded process,
  // allocating could block on a lock whose holder was not copied.
  pid_t pid = ::fork();
  if (pid < 0) {
    if (options.stdinBytes) {
      ::close(inputPipe[0]);
      ::close(inputPipe[1]);
    }
    return std::nullopt;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (options.ownProcessGroup)
      ::setpgid(0, 0);
    // stdinBytes wins over stdinFd, and /dev/null is the fallback, so the child never reads the
    // test's own input by default.
    int in = options.stdinBytes     ? inputPipe[0]
             : options.stdinFd >= 0 ? options.stdinFd
                                    : ::open("/dev/null", O_RDONLY);
    int out = options.stdoutFd >= 0 ? options.stdoutFd
                                    : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = options.stderrFd >= 0 ? options.stderrFd
                                    : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Wins over stderrFd too; the result's err then gets nothing from the child.
    if (options.stderrToStdout)
      err = out;
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0)
      ::_exit(127);
    // Soft and hard limit are set alike. Captured output counts as well, since it goes to regular
    // files.
    if (options.fileSizeLimit) {
      rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Has to follow the dup2 calls, whose source descriptors may be above 2.
    if (options.closeOtherDescriptors)
      ::close_range(3, ~0U, 0);
    if (options.closeStdin)
      ::close(0);
    // A blocked mask and ignored signals would survive exec, so the child gets an empty mask and
    // default actions here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    // execvpe searches the PATH of the calling process, not one set through options.env.
    if (searchPath)
      ::execvpe(argv[0], argv.data(), envp.data());
    else
      ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  child.pid_ = pid;
  child.ownProcessGroup_ = options.ownProcessGroup;
  if (options.ownProcessGroup)
    ::setpgid(pid, pid);  // also here, so that a kill right after spawn reaches the group
  if (options.stdinBytes) {
    ::close(inputPipe[0]);
    // This process has closed its read end by now, so a child that is gone makes the write fail.
    // Closing the write end afterwards is the child's end of input.
    writeAll(inputPipe[1], *options.stdinBytes);
    ::close(inputPipe[1]);
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      ownProcessGroup_(other.ownProcessGroup_),
      captureDir_(std::move(other.captureDir_)) {
  // Without this the moved-from object's destructor would kill the child; spawn relies on it when
  // it returns its local object.
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Comes first because it needs the old pid and group flag.
    killAndReap();
    pid_ = other.pid_;
    ownProcessGroup_ = other.ownProcessGroup_;
    captureDir_ = std::move(other.captureDir_);
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  killAndReap();
}

// A negative pid makes kill reach the whole group. waitpid then collects the child itself so that
// no zombie stays.
void ChildProcess::killAndReap() {
  if (pid_ > 0) {
    ::kill(ownProcessGroup_ ? -pid_ : pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

// Reaches the child alone, even when it leads its own group.
void ChildProcess::signal(int signalNumber) const {
  if (pid_ > 0)
    ::kill(pid_, signalNumber);
}

// On a time-out the child keeps running and wait may be called again; after a result, further
// calls give nullopt.
std::optional<ChildResult> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0)
    return std::nullopt;
  int status = 0;
  bool ended = waitUntil(
      [&] {
        // WNOHANG gives 0 while the child runs, which keeps the polling going.
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        return done == pid_ || (done < 0 && errno != EINTR);
      },
      limit);
  if (!ended)
    return std::nullopt;
  pid_ = -1;
  ChildResult result;
  result.exited = WIFEXITED(status);
  // Exit code 3 gives exited, 3 and 0; death by SIGTERM gives not exited, -1 and 15.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.out = readFile(captureDir_->path() / "stdout");
  result.err = readFile(captureDir_->path() / "stderr");
  return result;
}

// A failed spawn gives a default result: neither exited nor timed out.
ChildResult runChild(const ChildOptions& options) {
  std::optional<ChildProcess> child = ChildProcess::spawn(options);
  if (!child)
    return ChildResult{};
  if (std::optional<ChildResult> result = child->wait(options.timeout))
    return *result;
  // The kill itself happens as child goes out of scope; out and err stay empty.
  ChildResult hung;
  hung.timedOut = true;
  hung.termSignal = SIGKILL;
  return hung;
}

}  // namespace test_support
