// The notification area on Windows: the framework's record handed to Shell_NotifyIconW.
// Before windows.h, whose macros of the same names would otherwise rewrite its constants.
#include "wkit/Shell.h"
#include "wkit/Text.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>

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

// Guards both shown and observer.
std::mutex mutex;
// GUID texts of the icons the shell accepted and has not yet deleted; adding the same GUID again
// leaves one entry.
std::set<std::string> shown;
std::function<void(const NotifyEvent&)> observer;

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
  // Copying the bytes avoids reading one struct type through a pointer to another; the assertions
  // above make the copy exact.
  std::memcpy(&record, &data, sizeof record);
  // Called before the lock is taken, so other threads need not wait for the shell.
  const bool accepted = ::Shell_NotifyIconW(message, &record) != FALSE;
  std::string guid = data.guidItem.text();
  std::lock_guard lock(mutex);
  if (accepted && message == NIM_ADD)
    shown.insert(guid);
  else if (accepted && message == NIM_DELETE)
    shown.erase(guid);
  // Refused requests are reported too, with accepted false; messages other than add and delete are
  // not.
  if (observer && (message == NIM_ADD || message == NIM_DELETE)) {
    NotifyEvent event{message, guid, {}, {}, accepted, accepted};
    // NIF_INFO marks the balloon fields as filled in; without it the title and text stay empty.
    if (message == NIM_ADD && (data.uFlags & NIF_INFO)) {
      event.title = utf8(data.szInfoTitle);
      event.text = utf8(data.szInfo);
    }
    // Runs with the mutex held, so an observer must not call notifyIcon, setNotifyObserver or
    // shownIconCount.
    observer(event);
  }
  return accepted;
}

// An empty function turns reporting off. Once this returns, the former observer is neither running
// nor called again.
void setNotifyObserver(std::function<void(const NotifyEvent&)> fn) {
  std::lock_guard lock(mutex);
  observer = std::move(fn);
}

std::size_t shownIconCount() {
  std::lock_guard lock(mutex);
  return shown.size();
}

}  // namespace WKit::Shell
