// cloudreg's diagnostics to the system log, with an echo to standard error for the command mode.
#pragma once

#include <functional>
#include <string>

// Diagnostics of the registration application go to the system log under the identity "cloudreg".

// Opens the log; the command mode passes true so that every line is also echoed to standard error.
void VPOpenSystemLog(bool echoToStderr);

// Writes one line. Works without VPOpenSystemLog as well (then without the echo).
void VPSystemLogWrite(const std::string& line);

// Test hook: while a sink is set, lines go to it instead of the system log. An empty function
// restores the system log.
using VPSystemLogSink = std::function<void(const std::string& line)>;
void VPSetSystemLogSink(VPSystemLogSink sink);
