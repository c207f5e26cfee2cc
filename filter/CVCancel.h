// psfilter's cancel handling: what a SIGTERM from CUPS must clean up, kept ready in fixed storage.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <string>

// CUPS cancels a job with SIGTERM, whatever the filter is doing: spooling, waiting for the
// toolkit, copying the body. The handler ends the toolkit child, removes the filter's own files
// and ends the filter by the signal, so a cancelled job leaves nothing in the temporary
// directory. Everything it needs is kept ready in fixed storage; the handler only makes
// async-signal-safe calls.
class CVCancel {
 public:
  CVCancel() = delete;

  static void install();

  // A file the filter made and must remove if cancelled; forgotten again once removed.
  static void ownFile(const std::string& path);
  static void disownFile(const std::string& path);

  // Holds a cancel back until it goes out of scope. A child started and registered inside it can
  // never be left running by a cancel that came in between; it should get previousMask() as its
  // own signal mask.
  class Held {
   public:
    Held();
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    const sigset_t& previousMask() const { return _saved; }

   private:
    sigset_t _saved{};
  };

  // The running toolkit child, ended first if cancelled.
  static void setChild(pid_t pid);
  // Waits for the child and reaps and forgets it in one step, so a cancel never signals a pid
  // that is no longer ours. Returns what waitpid returned.
  static pid_t reapChild(pid_t pid, int* status);
};
