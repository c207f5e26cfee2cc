// nbp's settings: the upload target from the job, time limits and failure policy from cupsd.
#pragma once

#include <optional>
#include <string>

namespace nbp {

inline constexpr const char* kUploadTargetOption = "com.corvana.pdes.k4.nbp.upload-target";
inline constexpr const char* kUploadMethodOption = "com.corvana.pdes.k4.nbp.upload-method";

// The two job options the backend reads; nothing else of the option string matters to it.
struct NbpOptions {
  std::optional<std::string> uploadTarget;
  std::optional<std::string> uploadMethod;

  // Parses a CUPS option string (may be null) with the CUPS library's own rules for quoting.
  static NbpOptions fromOptionString(const char* optionString);
};

class StatusLines;

inline constexpr const char* kStallTimeoutVariable = "NBP_STALL_TIMEOUT";
inline constexpr const char* kConnectTimeoutVariable = "NBP_CONNECT_TIMEOUT";

// How long the upload may wait, in seconds. Set by the administrator in cupsd's environment
// (SetEnv in cups-files.conf), not by the job: a printing user must not be able to hold a queue.
struct UploadLimits {
  long stallSeconds = 60;    // no byte sent or received for this long fails the upload
  long connectSeconds = 30;  // connection and TLS handshake

  // Reads the two variables; a value that is not a whole number from 1 to 86400 keeps the default
  // with a warning line.
  static UploadLimits fromEnvironment(const StatusLines& status);
};

inline constexpr const char* kPauseOnFailureVariable = "NBP_PAUSE_QUEUE_ON_FAILURE";

// Whether a failed upload also stops the queue. Every job brings its own upload target, so on a
// shared queue one user's bad target must not stop everyone's printing: off unless the
// administrator turns it on (SetEnv in cups-files.conf) for a queue of one user.
struct FailurePolicy {
  bool pauseQueue = false;

  // "Yes", "True", "On" or "1" turn it on, "No", "False", "Off" or "0" off (case ignored); any
  // other value keeps it off with a warning line.
  static FailurePolicy fromEnvironment(const StatusLines& status);
};

}  // namespace nbp
