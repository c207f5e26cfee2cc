// nbp's cancel request from CUPS (SIGTERM), seen by the spool loop and the upload alike.
#pragma once

namespace nbp {

// CUPS cancels a job with SIGTERM. The handler only records the request; the spool loop waits on
// wakeFd() beside its input and the upload polls requested(), so both stop promptly and the
// normal clean-up (removing the spool file) runs. Further SIGTERMs change nothing.
class CancelSignal {
 public:
  // Installs the SIGTERM handler and ignores SIGPIPE and SIGXFSZ. Returns false when the wake-up
  // pipe cannot be made; cancellation then still works through requested().
  static bool install();

  static bool requested();

  // Readable once a SIGTERM has arrived; -1 when install() has not made it.
  static int wakeFd();

  // Ends the process by SIGTERM with the default action, so the parent sees the job was killed.
  [[noreturn]] static void terminateBySignal();

  // Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that no file the
  // backend opens later (the wake-up pipe, the spool file) can pose as a standard stream.
  static void openStandardDescriptors();
};

}  // namespace nbp
