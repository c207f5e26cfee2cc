// The release agent's per-user lock: where it lives, and flock on it.
#include "VPAgentLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

constexpr const char* kLockName = "cloudreg-agent.lock";

std::string systemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

std::optional<std::string> VPAgentLockPath(std::string* problem) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0')
    return std::string(runtime) + "/" + kLockName;
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  const std::string dir = base + "/cloudreg-" + std::to_string(::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *problem = systemError("cannot make " + dir);
    return std::nullopt;
  }
  // The temp dir is everyone's: another user may have made the folder first, or a link in its
  // place, to share or block our lock.
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    *problem = systemError("cannot read " + dir);
    return std::nullopt;
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    *problem = dir + " is not a folder of this user's that only this user may use";
    return std::nullopt;
  }
  return dir + "/" + kLockName;
}

VPAgentLock VPAgentLock::take() {
  std::string problem;
  if (const std::optional<std::string> path = VPAgentLockPath(&problem))
    return takeAt(*path);
  VPAgentLock lock;
  lock.problem_ = problem;
  return lock;
}

VPAgentLock VPAgentLock::takeAt(const std::string& path) {
  VPAgentLock lock;
  lock.path_ = path;
  // Close-on-exec: a window the agent starts must not keep the lock after the agent is gone.
  lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock.fd_ < 0) {
    lock.problem_ = systemError("cannot open " + path);
    return lock;
  }
  if (::flock(lock.fd_, LOCK_EX | LOCK_NB) == 0) {
    lock.state_ = State::Held;
    // Only for a later agent's message; the lock holds without it.
    const std::string pid = std::to_string(::getpid()) + "\n";
    [[maybe_unused]] const bool written =
        ::ftruncate(lock.fd_, 0) == 0 &&
        ::pwrite(lock.fd_, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
    return lock;
  }
  if (errno != EWOULDBLOCK) {
    lock.problem_ = systemError("cannot lock " + path);
    return lock;
  }
  lock.state_ = State::HeldByAnother;
  char text[32] = {};
  const ssize_t length = ::pread(lock.fd_, text, sizeof text - 1, 0);
  if (length > 0) {
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    if (pid > 0 && end != text && *end == '\n')
      lock.holder_ = static_cast<pid_t>(pid);
  }
  ::close(lock.fd_);
  lock.fd_ = -1;
  return lock;
}

VPAgentLock::VPAgentLock(VPAgentLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      state_(other.state_),
      path_(std::move(other.path_)),
      holder_(other.holder_),
      problem_(std::move(other.problem_)) {}

VPAgentLock& VPAgentLock::operator=(VPAgentLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    state_ = other.state_;
    path_ = std::move(other.path_);
    holder_ = other.holder_;
    problem_ = std::move(other.problem_);
  }
  return *this;
}

VPAgentLock::~VPAgentLock() {
  if (fd_ >= 0)
    ::close(fd_);
}
