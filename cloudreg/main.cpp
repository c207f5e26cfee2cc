#include "VPSystemLog.h"
#include "VPUploadURLCommand.h"

#include <iostream>

int main(int argc, char* argv[]) {
  if (VPIsUploadURLCommand(argc, argv)) {
    VPOpenSystemLog(true);
    return VPRunUploadURLCommand(argv[2], std::cout);
  }
  // The registration window is not part of this build yet.
  std::cerr << "usage: cloudreg --generate-upload-url FILE\n";
  return 64;
}
