// Loads cloudreg's window module on demand, so the command modes run without Qt.
#pragma once

#include <string>

// The registration window lives in a module of its own (it needs Qt), so the command modes start
// without loading Qt at all.

inline constexpr const char* kVPAppModuleName = "cloudreg-app.so";
inline constexpr const char* kVPAppModuleEntry = "cloudreg_run_application";

// The module's entry: runs the window until it quits and returns the exit status.
using VPRunApplicationFunction = int (*)(int argc, char** argv, const char* url);

// Loads the module and finds its entry; nullptr with the loader's reason in *error otherwise.
VPRunApplicationFunction VPLoadAppModule(std::string* error);
