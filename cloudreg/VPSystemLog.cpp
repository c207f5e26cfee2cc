// cloudreg's system log: opening it once, writing lines, and the test sink that replaces it.
#include "VPSystemLog.h"

#include <mutex>
#include <utility>

#include <syslog.h>

namespace {

struct SystemLogState {
  std::mutex mutex;
  bool opened = false;
  VPSystemLogSink sink;
};

SystemLogState& state() {
  static SystemLogState instance;
  return instance;
}

// openlog keeps the pointer, so the identity must outlive every syslog call.
constexpr const char* kIdentity = "cloudreg";

void openLocked(SystemLogState& s, bool echoToStderr) {
  openlog(kIdentity, LOG_PID | (echoToStderr ? LOG_PERROR : 0), LOG_USER);
  s.opened = true;
}

}  // namespace

void VPOpenSystemLog(bool echoToStderr) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  openLocked(s, echoToStderr);
}

void VPSystemLogWrite(const std::string& line) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.sink) {
    s.sink(line);
    return;
  }
  if (!s.opened) {
    openLocked(s, false);
  }
  syslog(LOG_NOTICE, "%s", line.c_str());
}

void VPSetSystemLogSink(VPSystemLogSink sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.sink = std::move(sink);
}
