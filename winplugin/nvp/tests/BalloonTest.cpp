// The subfilter's failure balloons as Linux desktop notifications, and the log fallback.
// Runs on a private session bus (dbus-run-session) with python3-dbusmock's notification daemon.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "RelayManager.h"
#include "ScopedEnv.h"
#include "SubfilterNVP.h"
#include "wkit/Shell.h"

namespace {

// One call from the mock daemon's log, cut down to what the tests compare. Summary and body are
// filled for Notify and the id for CloseNotification; the members that do not belong to the method
// stay empty or zero.
struct Call {
  std::string method;
  std::string summary;
  std::string body;
  std::uint32_t id = 0;  // CloseNotification's argument
};

// The caller owns the returned reference and must unref it. Errors are not reported: without a
// reachable session bus the result is null.
GDBusConnection* bus() {
  return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

// Calls a method without arguments on the mock's control interface and blocks for at most 5000 ms.
// Null stands for any failure; otherwise the caller must unref the reply.
GVariant* callMock(const char* method) {
  GDBusConnection* connection = bus();
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.DBus.Mock", method, nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
      nullptr, nullptr);
  g_object_unref(connection);
  return reply;
}

// Keeps the Notify and CloseNotification entries in the order they were received, so other calls
// to the daemon do not shift the indices the tests use. A failed GetCalls gives an empty list,
// which looks the same as no calls.
std::vector<Call> notificationCalls() {
  std::vector<Call> calls;
  GVariant* reply = callMock("GetCalls");
  if (!reply)
    return calls;
  GVariant* list = g_variant_get_child_value(reply, 0);
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    // An entry holds a timestamp, the method's name and its arguments, hence children 1 and 2.
    GVariant* entry = g_variant_get_child_value(list, i);
    GVariant* name = g_variant_get_child_value(entry, 1);
    GVariant* args = g_variant_get_child_value(entry, 2);
    Call c;
    c.method = g_variant_get_string(name, nullptr);
    // The arguments are an array of boxed variants. The unboxed value has its own reference, so
    // the box can go at once, and the caller must unref what it gets.
    auto arg = [&](gsize n) {
      GVariant* boxed = g_variant_get_child_value(args, n);
      GVariant* v = g_variant_get_variant(boxed);
      g_variant_unref(boxed);
      return v;
    };
    // Notify takes the application name, the replaced id and the icon first, which puts the
    // summary at 3 and the body at 4. With fewer than five arguments both texts stay empty.
    if (c.method == "Notify" && g_variant_n_children(args) >= 5) {
      GVariant* s = arg(3);
      GVariant* b = arg(4);
      c.summary = g_variant_get_string(s, nullptr);
      c.body = g_variant_get_string(b, nullptr);
      g_variant_unref(s);
      g_variant_unref(b);
    } else if (c.method == "CloseNotification" && g_variant_n_children(args) >= 1) {
      GVariant* v = arg(0);
      // The GVariant getters demand the exact type, so the type is asked first; an id that is not
      // unsigned is read as a signed 32-bit number.
      c.id = g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)
                 ? g_variant_get_uint32(v)
                 : static_cast<std::uint32_t>(g_variant_get_int32(v));
      g_variant_unref(v);
    }
    if (c.method == "Notify" || c.method == "CloseNotification")
      calls.push_back(c);
    g_variant_unref(name);
    g_variant_unref(args);
    g_variant_unref(entry);
  }
  g_variant_unref(list);
  g_variant_unref(reply);
  return calls;
}

// Copies up to the first zero unit, so the record's field must be terminated.
std::u16string field(const char16_t* p) {
  return std::u16string(p);
}

class BalloonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS")) << "run under dbus-run-session";
    GError* error = nullptr;
    daemon_ = g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, &error, NUBIS_PYTHON3, "-m", "dbusmock",
                               "--template", "notification_daemon", nullptr);
    ASSERT_TRUE(daemon_) << (error ? error->message : "");
    GDBusConnection* connection = bus();
    for (int i = 0; i < 200; ++i) {
      GVariant* r = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"),
          G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      gboolean owned = FALSE;
      if (r) {
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
      }
      if (owned)
        break;
      g_usleep(50000);
    }
    g_object_unref(connection);
  }
  static void TearDownTestSuite() {
    if (daemon_) {
      g_subprocess_send_signal(daemon_, SIGTERM);
      g_subprocess_wait(daemon_, nullptr, nullptr);
      g_clear_object(&daemon_);
    }
  }
  void SetUp() override {
    version_.emplace("WKIT_WINDOWS_VERSION", "10.0.19045");
    if (GVariant* r = callMock("ClearCalls"))
      g_variant_unref(r);
    host_ = WKit::makeRef<WKit::FilterHost>();
  }
  void TearDown() override { RelayManager::getInstance().session("NVP")->rCall("RELAY.shutdown"); }

  static GSubprocess* daemon_;
  std::optional<test_support::ScopedEnv> version_;
  WKit::Ref<WKit::FilterHost> host_;
};

GSubprocess* BalloonTest::daemon_ = nullptr;

}  // namespace

TEST_F(BalloonTest, TwoBalloonsLeaveOneIconWithTheSecondMessageAndANewGuid) {
  WKit::Ref<SubfilterNVP> nvp = WKit::makeRef<SubfilterNVP>(host_);
  EXPECT_EQ(nvp->notifyIcon().cbSize, 0u);
  nvp->showBalloon("Failed to upload. Please contact your network administrator");
  // Taken as a copy, because the second balloon overwrites the record that notifyIcon() refers to.
  WKit::Guid first = nvp->notifyIcon().guidItem;
  nvp->showBalloon("User token was invalid. Please re-authenticate");
  const WKit::Shell::NotifyIconData& icon = nvp->notifyIcon();
  EXPECT_FALSE(icon.guidItem == first);
  // The size and version belong to the 10.0.19045 that SetUp puts in the environment; the next
  // test walks through older systems.
  EXPECT_EQ(icon.cbSize, 976u);
  EXPECT_EQ(icon.uVersion, 4u);
  EXPECT_EQ(icon.uFlags, 0x32u);
  EXPECT_EQ(icon.dwInfoFlags, 2u);
  EXPECT_EQ(icon.hIcon, 32517u);
  EXPECT_EQ(icon.hWnd, 0u);
  EXPECT_EQ(icon.uID, 0u);
  EXPECT_EQ(field(icon.szInfo), u"User token was invalid. Please re-authenticate");
  EXPECT_EQ(field(icon.szInfoTitle), u"VaporPrint");
  EXPECT_EQ(WKit::Shell::shownIconCount(), 1u);

  // The second balloon first withdraws the notification of the first, so two balloons make three
  // calls: Notify, CloseNotification, Notify.
  std::vector<Call> calls = notificationCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "Notify");
  EXPECT_EQ(calls[0].summary, "VaporPrint");
  EXPECT_EQ(calls[0].body, "Failed to upload. Please contact your network administrator");
  EXPECT_EQ(calls[1].method, "CloseNotification");
  // Zero is also the default of the id, so only another value shows that a real notification was
  // named.
  EXPECT_NE(calls[1].id, 0u);
  EXPECT_EQ(calls[2].method, "Notify");
  EXPECT_EQ(calls[2].body, "User token was invalid. Please re-authenticate");
}

TEST_F(BalloonTest, RecordByVersionAndTheDestructionWaitsWithAnIconShown) {
  struct Case {
    const char* version;
    std::uint32_t size, uVersion;
  } cases[] = {{"6.1.7601", 976, 4}, {"5.1.2600", 968, 3}, {"5.0.2195", 952, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    test_support::ScopedEnv version("WKIT_WINDOWS_VERSION", c.version);
    if (GVariant* r = callMock("ClearCalls"))
      g_variant_unref(r);
    WKit::Ref<SubfilterNVP> nvp = WKit::makeRef<SubfilterNVP>(host_);
    nvp->showBalloon("Failed to save print job");
    EXPECT_EQ(nvp->notifyIcon().cbSize, c.size);
    EXPECT_EQ(nvp->notifyIcon().uVersion, c.uVersion);
    auto start = std::chrono::steady_clock::now();
    nvp.reset();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    EXPECT_EQ(WKit::Shell::shownIconCount(), 0u);
    std::vector<Call> calls = notificationCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].method, "CloseNotification");
  }
}

// Of 300 characters 255 remain, both in the record and in the text sent to the daemon.
TEST_F(BalloonTest, LongMessagesAreCutToTheRecordsField) {
  WKit::Ref<SubfilterNVP> nvp = WKit::makeRef<SubfilterNVP>(host_);
  nvp->showBalloon(std::string(300, 'x'));
  EXPECT_EQ(field(nvp->notifyIcon().szInfo), std::u16string(255, u'x'));
  // The two UTF-8 bytes become one UTF-16 unit, so six bytes fill five units. The literal is split
  // because the "c" after the escape would be read as another hex digit.
  nvp->showBalloon(
      "\xc3\x89"
      "chec");
  EXPECT_EQ(field(nvp->notifyIcon().szInfo), u"\u00c9chec");
  std::vector<Call> calls = notificationCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].body, std::string(255, 'x'));
  EXPECT_EQ(calls[2].body,
            "\xc3\x89"
            "chec");
}

TEST_F(BalloonTest, WithoutASessionBusTheBalloonGoesToTheFrameworkLog) {
  WKit::Ref<SubfilterNVP> nvp = WKit::makeRef<SubfilterNVP>(host_);
  std::string err;
  {
    test_support::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    testing::internal::CaptureStderr();
    nvp->showBalloon("Failed to save print job");
    err = testing::internal::GetCapturedStderr();
  }
  EXPECT_NE(err.find("wkit: balloon \"VaporPrint\": Failed to save print job"), std::string::npos)
      << err;
  EXPECT_EQ(WKit::Shell::shownIconCount(), 1u);
  EXPECT_TRUE(notificationCalls().empty());
}
