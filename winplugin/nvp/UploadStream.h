// One job's writer stream in the plug-in: it collects the bytes and hands the job to the queue.
#pragma once

#include <string>

#include "JobQueue.h"
#include "wkit/BackingStore.h"
#include "wkit/Subfilter.h"

// Stands behind one writer of a job and collects its bytes; when the last reference goes, the job
// goes to the queue of its destination folder.
class UploadStream : public WKit::OutputStream {
 public:
  UploadStream(JobQueue queue, const std::string& jobName);
  ~UploadStream() override;

  std::size_t write(const void* bytes, std::size_t length) override;
  using WKit::OutputStream::write;
  bool flush() override { return true; }

 private:
  WKit::Ref<WKit::BackingStore> store_;
  std::string jobName_;
  JobQueue queue_;
  bool writeFailed_ = false;  // a byte was lost: the job must not be saved as if whole
};
