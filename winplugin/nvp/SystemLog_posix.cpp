// The Linux build has no system log of the plug-in's: its log file and balloon say it all.
#include "SystemLog.h"

namespace SystemLog {

bool error(const std::string&) {
  return true;
}

}  // namespace SystemLog
