// Copies standard input to the file named by the only argument with spoolToFile.
#include "CVFileUtilities.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s output-file\n", argv[0]);
    return 2;
  }
  CVFileHandle output(std::fopen(argv[1], "wb"));
  if (!output) {
    std::perror(argv[1]);
    return 1;
  }
  if (!spoolToFile(stdin, output.get())) {
    std::fputs("spoolToFile failed\n", stderr);
    return 1;
  }
  return std::fflush(output.get()) == 0 ? 0 : 1;
}
