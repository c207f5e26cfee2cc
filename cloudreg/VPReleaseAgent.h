// The release agent: gives the session user's held cloud jobs their upload targets and releases
// them (`cloudreg --agent`, `cloudreg --release-held-jobs`).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

inline constexpr const char* VPUploadMethodOption = "com.corvana.pdes.k4.nbp.upload-method";
inline constexpr const char* VPUploadTargetOption = "com.corvana.pdes.k4.nbp.upload-target";

enum VPReleaseStatus : int {
  VPReleaseAllReleased = 0,    // every job of the user's that waited is on its way
  VPReleaseNotRegistered = 1,  // jobs wait for a registration (none, or its token refused)
  VPReleaseFailed = 2,         // jobs wait: the service gave no target, or cupsd did not answer
};

// A job the agent may release: the session user's, held indefinitely on a queue whose device
// is nbp:, without an upload target. A job held until a time was held by its owner on purpose.
struct VPHeldJob {
  int id = 0;
  std::string name;
  std::string format;
};

// The file name the service is told for a job: its title without folders, with the extension
// of its document format when the title lacks one; "job-ID" for an empty title.
std::string VPUploadFileNameForJob(const std::string& title, const std::string& format, int id);

class VPReleaseAgent {
 public:
  enum class Outcome { Released, NotRegistered, TokenRefused, ServiceFailed, CupsFailed };

  // user: the session's user; only that user's jobs are ever touched.
  explicit VPReleaseAgent(std::string user);

  struct Pass {
    int released = 0;
    int waiting = 0;  // jobs still held after the pass
    bool needsRegistration = false;
    bool serviceFailed = false;
    bool cupsFailed = false;
    std::chrono::steady_clock::time_point nextRetry = std::chrono::steady_clock::time_point::max();
  };
  // Looks at the held jobs once. Jobs whose service request failed before wait until their time
  // comes, unless force is set.
  Pass releaseHeldJobs(bool force);

  // Runs until SIGTERM or SIGINT: a look at start-up, then one on every job event of cupsd (an
  // ippget subscription) and on every change of the stored registration. Returns an exit status.
  int run();

 private:
  struct Retry {
    int attempts = 0;
    std::chrono::steady_clock::time_point next;
  };
  std::string user_;
  std::map<int, Retry> retries_;
};

int VPRunReleaseHeldJobsCommand();
int VPRunAgentCommand();
