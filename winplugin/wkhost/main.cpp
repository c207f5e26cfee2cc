// wkhost's entry point.
#include <iostream>

#include "WKHost.h"

int main(int argc, char** argv) {
  return runWKHost(argc, argv, std::cout, std::cerr);
}
