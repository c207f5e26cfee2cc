// Closes a descriptor when the scope ends.
#pragma once

#include <unistd.h>

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};
