// Spawns a child process without a shell and collects its standard error until it ends.
#include "CVProcessLauncher.h"

#include "CVCancel.h"
#include "CVFileUtilities.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

// Runs one child at a time through a fixed sequence: create a pipe, spawn the child with the write
// end as its standard error, register its pid with CVCancel, drain the pipe, then reap the child.
// Draining comes before reaping because a child that fills the pipe blocks until someone reads,
// and waiting for it first would hang both sides. The small owner classes release descriptors and
// spawn objects on the early returns, which report their failure through notStarted.
extern char** environ;

namespace {

// Destroying an object whose init failed is undefined, so _ok guards the destroy and callers must
// check ok() before using get().
class SpawnFileActions {
 public:
  SpawnFileActions() { _ok = ::posix_spawn_file_actions_init(&_actions) == 0; }
  ~SpawnFileActions() {
    if (_ok) {
      ::posix_spawn_file_actions_destroy(&_actions);
    }
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  bool ok() const { return _ok; }
  posix_spawn_file_actions_t* get() { return &_actions; }

 private:
  posix_spawn_file_actions_t _actions{};
  bool _ok = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { _ok = ::posix_spawnattr_init(&_attributes) == 0; }
  ~SpawnAttributes() {
    if (_ok) {
      ::posix_spawnattr_destroy(&_attributes);
    }
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return _ok; }
  posix_spawnattr_t* get() { return &_attributes; }

 private:
  posix_spawnattr_t _attributes{};
  bool _ok = false;
};

// Takes the error as a parameter because posix_spawn returns its error number instead of setting
// errno.
CVProcessResult notStarted(int error) {
  CVProcessResult result;
  result.exitStatus = 127;
  result.standardError = std::strerror(error);
  return result;
}

}  // namespace

CVProcessResult CVRunProcess(const std::string& executable,
                             const std::vector<std::string>& arguments) {
  int pipeFds[2];
  // Close-on-exec keeps the read end out of the child; dup2 clears the flag on descriptor 2.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return notStarted(errno);
  }
  CVFileDescriptor readEnd(pipeFds[0]);
  CVFileDescriptor writeEnd(pipeFds[1]);

  SpawnFileActions actions;
  if (!actions.ok() ||
      ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) !=
          0 ||
      ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0) !=
          0 ||
      ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO) != 0) {
    return notStarted(ENOMEM);
  }

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  int spawned = 0;
  {
    // A cancel between the start and the registration would leave the child running.
    const CVCancel::Held held;
    SpawnAttributes attributes;
    if (!attributes.ok() ||
        ::posix_spawnattr_setsigmask(attributes.get(), &held.previousMask()) != 0 ||
        ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK) != 0) {
      return notStarted(ENOMEM);
    }
    spawned = ::posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), argv.data(),
                            environ);
    if (spawned == 0) {
      CVCancel::setChild(pid);
    }
  }
  writeEnd.reset();
  if (spawned != 0) {
    return notStarted(spawned);
  }

  CVProcessResult result;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n > 0) {
      result.standardError.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  readEnd.reset();

  int status = 0;
  const pid_t waited = CVCancel::reapChild(pid, &status);
  if (waited < 0) {
    result.exitStatus = 127;
  } else if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exitStatus = 128 + WTERMSIG(status);
  } else {
    result.exitStatus = 127;
  }
  return result;
}
