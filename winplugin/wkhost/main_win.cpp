// wkhost's entry point on Windows: the arguments as the system passed them (UTF-16), made UTF-8
// for the host, not through the ANSI code page, which cannot hold every path.
#include <windows.h>

#include <shellapi.h>

#include <iostream>
#include <string>
#include <vector>

#include "WKHost.h"
#include "wkit/Text.h"

int main() {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    std::cerr << "wkhost: the command line cannot be read (error " << ::GetLastError() << ")\n";
    return 2;
  }
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i)
    arguments.push_back(WKit::toNarrow(wide[i]));
  ::LocalFree(wide);
  std::vector<char*> argv;
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  return runWKHost(count, argv.data(), std::cout, std::cerr);
}
