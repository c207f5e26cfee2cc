// Collects a job's bytes and, at the job's end, hands them to the queue of its folder.
#include "UploadStream.h"

UploadStream::UploadStream(JobQueue queue, const std::string& jobName)
    : store_(WKit::makeRef<WKit::BackingStore>()), jobName_(jobName), queue_(std::move(queue)) {}

UploadStream::~UploadStream() {
  try {
    if (writeFailed_) {
      // Part of the job is missing: a shortened job must not reach the queue as if it were whole.
      store_ = WKit::makeRef<WKit::BackingStore>();
      queue_.refuseIncomplete();
    } else {
      queue_.add(*store_, jobName_);
    }
  } catch (...) {
    // The release of a stream must not throw; what was saved waits in the folder.
  }
}

std::size_t UploadStream::write(const void* bytes, std::size_t length) {
  std::size_t taken = store_->write(bytes, length);
  if (taken != length && length != 0)
    writeFailed_ = true;
  return taken;
}
