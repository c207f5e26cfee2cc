// wkhost, a host that runs one job through a plug-in, as a function for tests.
#pragma once

#include <iosfwd>

// wkhost --plugin FILE.so --job JOB.json: runs one job through a plug-in and prints a JSON
// summary on out. Returns 0 when the job ran, 2 (with one line on err) when the description is
// bad or the plug-in cannot be loaded.
int runWKHost(int argc, char** argv, std::ostream& out, std::ostream& err);
