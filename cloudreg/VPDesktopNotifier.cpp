// Notifications and the Secret Service's signals over GDBus, on a thread with its own main loop.
#include "VPDesktopNotifier.h"

#include "VPError.h"
#include "VPSystemLog.h"

#include <gio/gio.h>

#include <unistd.h>
#include <atomic>
#include <climits>
#include <thread>

namespace {

constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kRegisterAction = "register";

}  // namespace

// show runs on its caller's thread while the signal handlers run on this struct's thread, and both
// use it. The handlers get the Bus as their data pointer, so it must stay at one address while
// subscribed. When connect gives up early the Bus is destroyed half filled, which is why the
// destructor tests the pointers first.
struct VPDesktopNotifier::Bus {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  guint actionSubscription = 0;
  guint closedSubscription = 0;
  guint secretSubscription = 0;
  std::thread thread;
  // Id of the notification last shown, 0 when there is none. Atomic because show writes it on its
  // caller's thread and onActionInvoked reads it on the loop's thread.
  std::atomic<unsigned int> notificationId{0};
  std::function<void()> registrationChanged;
  std::function<void()> registerRequested;

  // The thread ends before the subscriptions, the connection and the context go, so no handler
  // runs on a Bus that is being taken apart. This must not happen inside one of the callbacks: the
  // thread would be joining itself.
  ~Bus() {
    if (loop != nullptr) {
      // Quitting a loop its thread has not begun to run yet would be undone when it begins, and
      // the join would never return: the quit is queued on the loop's own context instead.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
          },
          loop, nullptr);
      // The context takes its own reference when the source is attached, so ours is dropped right
      // after.
      g_source_attach(quit, context);
      g_source_unref(quit);
      if (thread.joinable())
        thread.join();
      g_main_loop_unref(loop);
    }
    if (connection != nullptr) {
      for (guint id : {actionSubscription, closedSubscription, secretSubscription})
        if (id != 0)
          g_dbus_connection_signal_unsubscribe(connection, id);
      g_object_unref(connection);
    }
    if (context != nullptr)
      g_main_context_unref(context);
  }
};

namespace {

void onActionInvoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* parameters, gpointer data) {
  auto* bus = static_cast<VPDesktopNotifier::Bus*>(data);
  guint32 id = 0;
  const gchar* action = nullptr;
  // With &s the action points into parameters, so it is not freed here.
  g_variant_get(parameters, "(u&s)", &id, &action);
  // ActionInvoked also reports clicks on other programs' notifications, so the id must match ours.
  // After a withdrawal the stored id is 0, which turns down a click still on its way.
  if (id != 0 && id == bus->notificationId.load() && g_strcmp0(action, kRegisterAction) == 0)
    bus->registerRequested();
}

void onSecretServiceSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant*, gpointer data) {
  static_cast<VPDesktopNotifier::Bus*>(data)->registrationChanged();
}

}  // namespace

std::unique_ptr<VPDesktopNotifier> VPDesktopNotifier::connect(
    std::function<void()> registrationChanged, std::function<void()> registerRequested) {
  auto bus = std::make_unique<Bus>();
  // Both are set before the thread starts, so the handlers read them without a lock. They are
  // called unchecked and must not be empty.
  bus->registrationChanged = std::move(registrationChanged);
  bus->registerRequested = std::move(registerRequested);
  GError* error = nullptr;
  bus->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus->connection == nullptr) {
    VPSystemLogWrite(std::string("No session bus, so no desktop notifications: ") +
                     (error != nullptr ? error->message : "unknown error"));
    g_clear_error(&error);
    return nullptr;
  }
  // The signals are delivered on the context that is the thread default when subscribing.
  bus->context = g_main_context_new();
  g_main_context_push_thread_default(bus->context);
  bus->actionSubscription = g_dbus_connection_signal_subscribe(
      bus->connection, nullptr, kNotifications, "ActionInvoked", kNotificationsPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, onActionInvoked, bus.get(), nullptr);
  // A registration stored or removed by the window, by any process of this user's session.
  bus->secretSubscription = g_dbus_connection_signal_subscribe(
      bus->connection, nullptr, "org.freedesktop.Secret.Collection", nullptr, nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, onSecretServiceSignal, bus.get(), nullptr);
  // The push made this thread the owner of the context, which must be released before the new
  // thread can take it over.
  g_main_context_pop_thread_default(bus->context);
  bus->loop = g_main_loop_new(bus->context, FALSE);
  // The lambda copies these two pointers and not the unique_ptr, which is moved away below. They
  // stay valid because the destructor joins the thread before releasing them.
  bus->thread = std::thread([context = bus->context, loop = bus->loop] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });

  std::unique_ptr<VPDesktopNotifier> notifier(new VPDesktopNotifier());
  notifier->bus_ = std::move(bus);
  return notifier;
}

VPDesktopNotifier::~VPDesktopNotifier() {
  // Withdraws the notification while bus_ still exists, since members are destroyed after this
  // body.
  show(Reason::None, 0);
}

// Waits on the caller's thread for the notification server, up to 5000 ms. shown_ has no lock, so
// calls must not overlap.
void VPDesktopNotifier::show(Reason reason, int waitingJobs) {
  if (reason == shown_)
    return;
  shown_ = reason;
  GError* error = nullptr;
  if (reason == Reason::None) {
    // Taking and clearing the id in one step makes onActionInvoked ignore this notification even
    // before the server has closed it.
    const unsigned int id = bus_->notificationId.exchange(0);
    if (id == 0)
      return;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_->connection, kNotifications, kNotificationsPath, kNotifications, "CloseNotification",
        g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply != nullptr)
      g_variant_unref(reply);
    g_clear_error(&error);
    return;
  }

  const bool registration = reason == Reason::NeedsRegistration;
  const std::string summary = VPLocalized(registration ? "Print jobs wait for your registration"
                                                       : "Print jobs wait for the cloud service");
  std::string body =
      registration
          ? VPLocalized("Register with Nubis Print to send the held print jobs to the cloud.")
          : VPLocalized(
                "The cloud service gave no upload target. The held print jobs are tried "
                "again in a while.");
  body += " (" + std::to_string(waitingJobs) + ")";
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions are a flat list of pairs: the key that ActionInvoked sends back, then the button's
  // label.
  if (registration) {
    g_variant_builder_add(&actions, "s", kRegisterAction);
    g_variant_builder_add(&actions, "s", VPLocalized("Register...").c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("cloudreg"));
  // The stored id goes out as the one to replace: 0 asks for a new notification, another value
  // swaps the old one in place. The -1 leaves the display time to the server. g_variant_new uses
  // up both builders.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_->connection, kNotifications, kNotificationsPath, kNotifications, "Notify",
      g_variant_new("(susssasa{sv}i)", "cloudreg", bus_->notificationId.load(), "cloudreg",
                    summary.c_str(), body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    VPSystemLogWrite(std::string("The desktop notification could not be shown: ") +
                     (error != nullptr ? error->message : "unknown error"));
    g_clear_error(&error);
    return;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  bus_->notificationId.store(id);
}

void VPStartRegistrationWindow() {
  char self[PATH_MAX];
  // readlink writes no terminating zero, so one byte is kept free for it.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    VPSystemLogWrite("The registration window cannot be started: this program was not found");
    return;
  }
  self[length] = '\0';
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib puts a process between, so no zombie is left behind.
  gchar* argv[] = {self, nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
    VPSystemLogWrite(std::string("The registration window cannot be started: ") +
                     (error != nullptr ? error->message : "unknown error"));
    g_clear_error(&error);
  }
}
