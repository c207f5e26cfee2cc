// One release agent per user and machine (`cloudreg --agent`).
#pragma once

// An flock on a file of the user's own, held for the agent's life: the kernel drops it with the
// process, so a crashed agent never keeps the next one out. The file stays; removing a lock file
// others may be opening would let two agents lock two different files.

#include <sys/types.h>

#include <optional>
#include <string>

// Where the lock lives: cloudreg-agent.lock in $XDG_RUNTIME_DIR, else in the folder cloudreg-<uid>
// under the temp dir ($TMPDIR, else /tmp), made 0700 and refused unless it is the user's own
// folder that no one else may enter. nullopt with *problem set when there is no such place.
std::optional<std::string> VPAgentLockPath(std::string* problem);

class VPAgentLock {
 public:
  enum class State { Held, HeldByAnother, Unavailable };

  // Never waits.
  static VPAgentLock take();
  static VPAgentLock takeAt(const std::string& path);

  VPAgentLock(VPAgentLock&& other) noexcept;
  VPAgentLock& operator=(VPAgentLock&& other) noexcept;
  VPAgentLock(const VPAgentLock&) = delete;
  VPAgentLock& operator=(const VPAgentLock&) = delete;
  ~VPAgentLock();

  State state() const { return state_; }
  const std::string& path() const { return path_; }
  // HeldByAnother: the process id the running agent wrote into the file, when it could be read.
  std::optional<pid_t> holder() const { return holder_; }
  // Unavailable: why.
  const std::string& problem() const { return problem_; }

 private:
  VPAgentLock() = default;

  int fd_ = -1;
  State state_ = State::Unavailable;
  std::string path_;
  std::optional<pid_t> holder_;
  std::string problem_;
};
