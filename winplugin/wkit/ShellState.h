// What the notification area keeps on both platforms: the icons shown and the shell's observer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "wkit/Shell.h"

namespace WKit::Shell {

// One per process, under its mutex; Shell.cpp has it and the calls that only read or set it.
struct ShellState {
  std::mutex mutex;
  // GUID text -> the platform's own number for the shown icon (Linux: the notification, 0 for
  // none; Windows: always 0).
  std::map<std::string, std::uint32_t> shown;
  std::function<void(const NotifyEvent&)> observer;
};

ShellState& shellState();

}  // namespace WKit::Shell
