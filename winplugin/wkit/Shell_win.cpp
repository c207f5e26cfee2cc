// The notification area on Windows: the framework's record handed to Shell_NotifyIconW.
// Before windows.h, whose macros of the same names would otherwise rewrite its constants.
#include "wkit/Shell.h"
#include "wkit/ShellState.h"
#include "wkit/Text.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstddef>
#include <cstring>
#include <mutex>

namespace WKit::Shell {

// The framework's record is handed to the shell as it is.
static_assert(sizeof(NotifyIconData) == sizeof(NOTIFYICONDATAW));
// The offsets below fix the layout for a 64-bit build, where the shell's structure takes 976
// bytes.
static_assert(sizeof(NotifyIconData) == 976);
// Equal sizes alone would not show two fields swapped inside the record, so the offsets are
// compared too.
static_assert(offsetof(NotifyIconData, hIcon) == offsetof(NOTIFYICONDATAW, hIcon));
static_assert(offsetof(NotifyIconData, szInfo) == offsetof(NOTIFYICONDATAW, szInfo));
static_assert(offsetof(NotifyIconData, uVersion) == offsetof(NOTIFYICONDATAW, uVersion));
static_assert(offsetof(NotifyIconData, szInfoTitle) == offsetof(NOTIFYICONDATAW, szInfoTitle));
static_assert(offsetof(NotifyIconData, dwInfoFlags) == offsetof(NOTIFYICONDATAW, dwInfoFlags));
static_assert(offsetof(NotifyIconData, guidItem) == offsetof(NOTIFYICONDATAW, guidItem));
static_assert(offsetof(NotifyIconData, hBalloonIcon) == offsetof(NOTIFYICONDATAW, hBalloonIcon));

namespace {

// N is deduced from the array, so a field filled to its last unit without a terminating 0 is not
// read past its end.
template <std::size_t N>
std::string utf8(const char16_t (&field)[N]) {
  std::size_t n = 0;
  while (n < N && field[n] != 0)
    ++n;
  return toNarrow(std::wstring(reinterpret_cast<const wchar_t*>(field), n));
}

}  // namespace

// With a null module LoadIconW looks among the system's predefined icons, and the id travels in
// the pointer's low 16 bits.
IconHandle loadIcon(int id) {
  return reinterpret_cast<IconHandle>(::LoadIconW(nullptr, MAKEINTRESOURCEW(id)));
}

bool notifyIcon(std::uint32_t message, const NotifyIconData& data) {
  NOTIFYICONDATAW record;
  std::memcpy(&record, &data, sizeof record);
  const bool accepted = ::Shell_NotifyIconW(message, &record) != FALSE;
  std::string guid = data.guidItem.text();
  ShellState& state = shellState();
  std::lock_guard lock(state.mutex);
  if (accepted && message == NIM_ADD)
    state.shown.emplace(guid, 0);
  else if (accepted && message == NIM_DELETE)
    state.shown.erase(guid);
  if (state.observer && (message == NIM_ADD || message == NIM_DELETE)) {
    NotifyEvent event{message, guid, {}, {}, accepted, accepted};
    if (message == NIM_ADD && (data.uFlags & NIF_INFO)) {
      event.title = utf8(data.szInfoTitle);
      event.text = utf8(data.szInfo);
    }
    state.observer(event);
  }
  return accepted;
}

}  // namespace WKit::Shell
