// One run of the nbp backend: device listing, spooling the job, uploading it, the exit status.
#include "NbpBackend.h"

#include "CancelSignal.h"
#include "NbpOptions.h"
#include "SpoolFile.h"
#include "StatusLines.h"
#include "UploadRequest.h"
#include "Uploader.h"

#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace nbp {

namespace {

// Takes one job from the argument check to its exit status: options, spooling when no file
// argument is given, target check, upload. A stage either hands its result to the next or ends the
// run with a BackendRun. Failures after the target is known go through failedUpload(), while a
// SIGTERM sets the cancelled flag and adds no state lines. With argc of 4 or less only the device
// lines are written, and neither options nor environment are read.
void listDevices(int outFd) {
  constexpr std::string_view lines =
      "network nbp \"Unknown\" \"Nubis Print\"\n"
      "network nbp://default/ \"Nubis Print\" \"Nubis Print\"\n";
  std::string_view rest = lines;
  while (!rest.empty()) {
    // A pipe may take only part of the text, so the remainder is offered again.
    ssize_t n = ::write(outFd, rest.data(), rest.size());
    if (n <= 0)
      return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// The exit status drops this job alone. The policy is read here, so a value it cannot understand
// is warned about only when an upload fails.
BackendRun failedUpload(const StatusLines& status) {
  if (FailurePolicy::fromEnvironment(status).pauseQueue)
    status.line("STATE: +paused");
  status.line("JOBSTATE: +account-info-needed");
  return {CUPS_BACKEND_CANCEL, false};
}

}  // namespace

BackendRun runNbpBackend(int argc, const char* const argv[], int inFd, int outFd, int errFd) {
  // argc counts the program name: job id, user and title make 4 and still list the devices, while
  // 5 is a job without options.
  if (argc <= 4) {
    listDevices(outFd);
    return {CUPS_BACKEND_OK, false};
  }

  StatusLines status(errFd);
  NbpOptions options = NbpOptions::fromOptionString(argc > 5 ? argv[5] : nullptr);
  if (!options.uploadTarget) {
    status.line(
        "ERROR: The file could not be uploaded to Nubis Print because the upload target was not "
        "supplied");
    return {CUPS_BACKEND_CANCEL, false};
  }
  if (!options.uploadMethod) {
    status.line("WARN: No upload method was supplied, defaulting to 'PUT'");
    options.uploadMethod = "PUT";
  }

  // Declared before the upload so that it outlives it and is removed on every way out.
  std::optional<SpoolFile> spool;
  std::string documentPath;
  if (argc > 6) {
    documentPath = argv[6];
  } else {
    const char* tmpdir = std::getenv("TMPDIR");
    errno = 0;
    spool = SpoolFile::create(tmpdir);
    if (!spool) {
      // Without a system error the only cause is a folder name too long for the spool file's.
      const std::string cause = std::strerror(errno != 0 ? errno : ENAMETOOLONG);
      status.line("ERROR: An unexpected error occurred while spooling the print data (" + cause +
                  ")");
      status.line(std::string("DEBUG: No spool file can be made in ") +
                  (tmpdir != nullptr ? tmpdir : "/tmp") + " (" + cause + ")");
      return failedUpload(status);
    }
    SpoolFile::Outcome outcome = spool->spoolFrom(inFd, status);
    if (outcome == SpoolFile::Outcome::Cancelled)
      return {CUPS_BACKEND_CANCEL, true};
    if (outcome == SpoolFile::Outcome::Failed)
      return failedUpload(status);
    // The upload opens the file again by name, because spoolFrom() has closed its descriptor.
    documentPath = spool->path();
  }

  std::string refusal;
  std::optional<UploadRequest> request =
      UploadRequest::make(*options.uploadTarget, *options.uploadMethod, refusal);
  if (!request) {
    status.line(refusal);
    return failedUpload(status);
  }

  bool accepted =
      uploadPrintData(*request, documentPath, UploadLimits::fromEnvironment(status), status);
  // Asked before accepted, because a cancelled transfer also returns false and would otherwise be
  // reported as a failed upload.
  if (CancelSignal::requested())
    return {CUPS_BACKEND_CANCEL, true};
  if (!accepted)
    return failedUpload(status);
  status.line("DEBUG: The document was uploaded successfully");
  return {CUPS_BACKEND_OK, false};
}

}  // namespace nbp
