// One job's writer stream in the plug-in: its bytes saved, uploaded or left waiting for a retry.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "FileLock.h"
#include "wkit/BackingStore.h"
#include "wkit/Path.h"
#include "wkit/Subfilter.h"

class SubfilterNVP;

// The names of one job's files in the destination folder.
struct JobFileSet {
  WKit::Path folder;
  std::string id;
  std::string jobName;
  std::string status;     // empty for a new job; "bad" or "ignore" as read from a marker
  bool tooLarge = false;  // the marker was too large to be read
  // False when the job is known to have no ".json" or "-device.json": nobody looks for them.
  bool mayHaveSettings = true;

  WKit::Path file(const std::wstring& suffix) const;
  // The set that a listed ".txt" marker describes.
  static JobFileSet fromMarker(const WKit::Path& marker);
  // Writes the marker (job name, 0x1E and status when there is one) aside and renames it into
  // place; false when the ".pdf" is missing or the marker cannot be written.
  bool writeMarker() const;
  // The job's files; the log file only when withLog, and the claim's file last.
  void removeFiles(bool withLog = true) const;
  // The right to upload or remove this job: held by one process at a time, never waited for.
  std::optional<FileLock> claim() const;
  WKit::Path claimFile() const;
};

// Stands behind one writer of a job and captures its bytes; the job is saved, uploaded and
// removed, and the waiting jobs of the folder worked off, when the last reference goes.
class UploadStream : public WKit::OutputStream {
 public:
  UploadStream(WKit::Ref<SubfilterNVP> owner, const WKit::Path& destination,
               const std::string& jobName);
  ~UploadStream() override;

  std::size_t write(const void* bytes, std::size_t length) override;
  using WKit::OutputStream::write;
  bool flush() override { return true; }

 private:
  enum class Upload { Done, Failed, SettingsFailed };

  void endOfJob();
  Upload upload(const JobFileSet& set) const;
  void removeOldLogs(const std::vector<WKit::Path>& listing) const;
  void removeLeftovers() const;
  void workOffWaitingJobs(const std::vector<WKit::Path>& listing,
                          std::optional<std::int64_t> folderWritten) const;

  WKit::Path destination_;
  WKit::Ref<WKit::BackingStore> store_;
  std::string jobName_;
  WKit::Ref<SubfilterNVP> owner_;
  bool writeFailed_ = false;  // a byte was lost: the job must not be saved as if whole
};
