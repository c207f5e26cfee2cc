#pragma once

#include <string>

#include "wkit/BackingStore.h"
#include "wkit/Path.h"
#include "wkit/Subfilter.h"

class SubfilterNVP;

// The names of one job's files in the destination folder.
struct JobFileSet {
  WKit::Path folder;
  std::string id;
  std::string jobName;
  std::string status;  // empty for a new job; "bad" or "ignore" as read from a marker

  WKit::Path file(const std::wstring& suffix) const;
  // The set that a listed ".txt" marker describes.
  static JobFileSet fromMarker(const WKit::Path& marker);
  // Writes the marker (job name, 0x1E and status when there is one) aside and renames it into
  // place; false when the ".pdf" is missing.
  bool writeMarker() const;
  void removeFiles() const;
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
  void endOfJob();
  void removeOldLogs() const;
  void workOffWaitingJobs() const;

  WKit::Path destination_;
  WKit::Ref<WKit::BackingStore> store_;
  std::string jobName_;
  WKit::Ref<SubfilterNVP> owner_;
};
