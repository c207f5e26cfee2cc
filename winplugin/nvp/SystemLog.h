// The system's own log, for what an administrator must see although the job's folder, where the
// plug-in's logs go, cannot take it: on Windows the Application event log (source "Nubis Print",
// registered by the installer), on Linux nothing beyond the plug-in's own log and balloon.
#pragma once

#include <string>

namespace SystemLog {

// One error entry with the message (UTF-8). False when the system refused it.
bool error(const std::string& message);

}  // namespace SystemLog
