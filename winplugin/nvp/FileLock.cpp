// The platform-free part of FileLock: handing the lock on and letting it go.
#include "FileLock.h"

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}
