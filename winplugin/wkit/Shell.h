// The framework's notification area, as the plug-in uses it to tell the user of failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "wkit/System.h"

// The shell's notification area. On Windows, Shell_NotifyIconW itself. On Linux an added icon with
// a balloon becomes a desktop notification (org.freedesktop.Notifications on the session bus),
// deleting the icon closes it; without a session bus, or when no notification service answers,
// the balloon goes to the framework log.
namespace WKit::Shell {

constexpr std::uint32_t NIM_ADD = 0;
constexpr std::uint32_t NIM_DELETE = 2;
constexpr std::uint32_t NIF_ICON = 0x02;
constexpr std::uint32_t NIF_INFO = 0x10;
constexpr std::uint32_t NIF_GUID = 0x20;
constexpr std::uint32_t NIIF_WARNING = 0x02;
constexpr int IDI_WINLOGO = 32517;

using IconHandle = std::uintptr_t;

// A system icon by its identifier; 0 for an unknown one.
IconHandle loadIcon(int id);

// The notification-icon record, member for member and byte for byte NOTIFYICONDATAW (976 bytes on
// 64-bit Windows); wide texts are UTF-16.
struct NotifyIconData {
  std::uint32_t cbSize;
  std::uintptr_t hWnd;
  std::uint32_t uID;
  std::uint32_t uFlags;
  std::uint32_t uCallbackMessage;
  IconHandle hIcon;
  char16_t szTip[128];
  std::uint32_t dwState;
  std::uint32_t dwStateMask;
  char16_t szInfo[256];
  union {
    std::uint32_t uTimeout;
    std::uint32_t uVersion;
  };
  char16_t szInfoTitle[64];
  std::uint32_t dwInfoFlags;
  Guid guidItem;
  IconHandle hBalloonIcon;
};

// NIM_ADD shows the icon named by guidItem (NIF_GUID required; false when it is shown already);
// NIM_DELETE removes it (false when it is not shown). Other messages are refused. On Windows the
// shell decides: it refuses, for one, every icon when there is no desktop.
bool notifyIcon(std::uint32_t message, const NotifyIconData& data);

// What the shell did, for hosts that report it.
struct NotifyEvent {
  std::uint32_t message;
  std::string guid;
  std::string title;
  std::string text;
  bool delivered;        // reached a notification service (Linux), or the shell took it (Windows)
  bool accepted = true;  // what notifyIcon returned
};
void setNotifyObserver(std::function<void(const NotifyEvent&)> observer);
std::size_t shownIconCount();

}  // namespace WKit::Shell
