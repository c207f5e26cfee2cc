// The platform-free part of TempFile: handing the file on and letting it go.
#include "wkit/TempFile.h"

namespace WKit {

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

TempFile::~TempFile() {
  close();
}

}  // namespace WKit
