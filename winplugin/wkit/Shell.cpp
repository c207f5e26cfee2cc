// The platform-free part of the notification area: the icons shown and the shell's observer.
#include "wkit/ShellState.h"

namespace WKit::Shell {

ShellState& shellState() {
  static ShellState state;
  return state;
}

void setNotifyObserver(std::function<void(const NotifyEvent&)> fn) {
  ShellState& state = shellState();
  std::lock_guard lock(state.mutex);
  state.observer = std::move(fn);
}

std::size_t shownIconCount() {
  ShellState& state = shellState();
  std::lock_guard lock(state.mutex);
  return state.shown.size();
}

}  // namespace WKit::Shell
