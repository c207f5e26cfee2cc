// Loads cloudreg's window module on demand, so the command modes run without Qt.
#pragma once

#include "VPError.h"

// The registration window lives in a module of its own (it needs Qt), so the command modes start
// without loading Qt at all.

inline constexpr const char* kVPAppModuleName = "cloudreg-app.so";
inline constexpr const char* kVPAppModuleEntry = "cloudreg_run_application";

// The module's entry: runs the window until it quits and returns the exit status.
using VPRunApplicationFunction = int (*)(int argc, char** argv, const char* url);

inline constexpr const char* VPAppModuleErrorDomain = "com.corvana.pdes.k4.appmodule";

// Loads the module and finds its entry; nullptr otherwise, with the loader's reason as the
// description of *error.
VPRunApplicationFunction VPLoadAppModule(VPError* error);
