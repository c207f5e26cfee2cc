// The notification area on Linux: balloons as desktop notifications over D-Bus, else the log.
#include "wkit/Shell.h"
#include "wkit/ShellState.h"

#include <gio/gio.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace WKit::Shell {

namespace {

template <std::size_t N>
std::string utf8(const char16_t (&field)[N]) {
  // A full field has no ending 0, so the count stops at N as well.
  std::size_t n = 0;
  while (n < N && field[n] != 0)
    ++n;
  // Gives null for broken UTF-16, which becomes an empty text.
  gchar* s = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(field), static_cast<glong>(n),
                             nullptr, nullptr, nullptr);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// The session bus, or null without one. Never autolaunches a bus.
GDBusConnection* sessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address)
    return nullptr;
  return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

std::uint32_t sendNotify(const std::string& title, const std::string& text) {
  GDBusConnection* bus = sessionBus();
  if (!bus)
    return 0;
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  // The call takes over both builders. A service that is not running is not started, and an error
  // or 5 seconds without an answer gives no reply, so the id stays 0.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "wkit", 0u, "dialog-warning", title.c_str(), text.c_str(),
                    &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
  std::uint32_t id = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return id;
}

void sendClose(std::uint32_t id) {
  GDBusConnection* bus = sessionBus();
  if (!bus)
    return;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "CloseNotification", g_variant_new("(u)", id), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
  if (reply)
    g_variant_unref(reply);
  g_object_unref(bus);
}

}  // namespace

IconHandle loadIcon(int id) {
  return id == IDI_WINLOGO ? static_cast<IconHandle>(id) : 0;
}

bool notifyIcon(std::uint32_t message, const NotifyIconData& data) {
  if (data.cbSize == 0 || !(data.uFlags & NIF_GUID))
    return false;
  std::string guid = data.guidItem.text();
  ShellState& state = shellState();
  std::lock_guard lock(state.mutex);
  NotifyEvent event{message, guid, {}, {}, false};
  if (message == NIM_ADD) {
    if (state.shown.count(guid))
      return false;
    if (data.uFlags & NIF_INFO) {
      event.title = utf8(data.szInfoTitle);
      event.text = utf8(data.szInfo);
    }
    std::uint32_t id = event.text.empty() ? 0 : sendNotify(event.title, event.text);
    event.delivered = id != 0;
    if (!event.text.empty() && !event.delivered)
      frameworkLog("balloon \"" + event.title + "\": " + event.text);
    state.shown[guid] = id;
  } else if (message == NIM_DELETE) {
    auto it = state.shown.find(guid);
    if (it == state.shown.end())
      return false;
    if (it->second != 0)
      sendClose(it->second);
    event.delivered = it->second != 0;
    state.shown.erase(it);
  } else {
    return false;
  }
  if (state.observer)
    state.observer(event);
  return true;
}

}  // namespace WKit::Shell
