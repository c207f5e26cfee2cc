// wkhost's entry point on Linux.
#include <iostream>

#include "WKHost.h"

int main(int argc, char** argv) {
  return runWKHost(argc, argv, std::cout, std::cerr);
}
