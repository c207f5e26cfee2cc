// The token store when the Secret Service cannot serve it: no bus, no keyring daemon, a daemon that
// does not answer, a locked keyring. Each case runs every store operation once in a child process
// (the probe below), since a process keeps its bus connection for good.

#include <gtest/gtest.h>

#include "VPKeychain.h"
#include "VPTokenStore.h"
#include "store_support.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using store_testing::LogCapture;

namespace {

// Written by the probe; must never reach a log line.
constexpr const char* kProbeToken = "probe-token-5c1d9e";
constexpr const char* kProbeCode = "probe-code-a07f42";

// The tests compare whole probe lines, so each of these texts has to match what the store logs
// character for character, up to the ": " that failureLine puts before the status text.
constexpr const char* kLoadTokenMessage =
    "An error occurred while attempting to load the Nubis Print registration token";
constexpr const char* kLoadCodeMessage =
    "An error occurred while attempting to load the Nubis Print ephemeral code";
constexpr const char* kWriteTokenMessage =
    "Failed to add or update the Nubis Print registration token";
constexpr const char* kWriteCodeMessage = "Failed to add or update the Nubis Print ephemeral code";
constexpr const char* kRemoveCodeMessage = "Unable to remove the Nubis Print ephemeral code";

// Far beyond what the probe needs with its short deadline, far below what libsecret alone would
// wait for a stopped daemon (25 s per call): only a hang reaches it.
constexpr auto kHangGuard = std::chrono::seconds(20);

std::vector<unsigned char> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// One line per operation: name, result, and what it logged.
TEST(StoreProbe, RunsEveryOperation) {
  // Both variables come from runProbe. With either one absent the test skips before it touches the
  // store, so an ordinary run of the whole binary passes over it.
  const char* mode = std::getenv("CLOUDREG_STORE_PROBE");
  const char* outputPath = std::getenv("CLOUDREG_STORE_PROBE_OUTPUT");
  if (!mode || !outputPath) {
    GTEST_SKIP() << "runs only as the child process of the StoreUnreachable tests";
  }
  // Capturing starts before the setup below, and the first record call prints from index 0.
  // Anything the setup logs would land in the getToken line and fail the comparison.
  LogCapture log;
  if (std::string(mode) == "locked") {
    // A token has to exist before the lock so that getToken meets a locked item. No ephemeral code
    // is stored, which is why the locked test expects different results for the two code
    // operations.
    ASSERT_TRUE(VPTokenStore::setTokenForServerAndAccount(bytes("stored-before-locking"),
                                                          "print.example", std::nullopt));
    ASSERT_TRUE(store_testing::lockDefaultCollection());
  }

  std::ofstream out(outputPath);
  size_t logged = 0;
  // The operation runs while the arguments are evaluated, so its log lines are already captured
  // when the body starts. Only lines past the previous count are printed, joined by " | "; an
  // operation that logged nothing leaves the third field empty, as in
  // "clearEphemeralCode\ttrue\t".
  auto record = [&](const char* operation, bool result) {
    auto lines = log.lines();
    out << operation << '\t' << (result ? "true" : "false") << '\t';
    for (size_t i = logged; i < lines.size(); ++i)
      out << (i > logged ? " | " : "") << lines[i];
    out << '\n';
    logged = lines.size();
  };

  std::vector<unsigned char> token;
  std::string server;
  std::optional<std::string> account;
  std::string code;
  // The order of these calls is the order of the output lines, and both expected lists rely on it.
  record("getToken", VPTokenStore::getTokenAndServerAndAccount(&token, &server, &account));
  record("getEphemeralCode", VPTokenStore::getEphemeralCodeAndServer(&code, &server));
  record("setToken", VPTokenStore::setTokenForServerAndAccount(bytes(kProbeToken), "print.example",
                                                               "user@example.com"));
  record("setEphemeralCode", VPTokenStore::setEphemeralCodeForServer(kProbeCode, "print.example"));
  record("clearEphemeralCode", VPTokenStore::clearEphemeralCode());
}

// Describes an operation that returned false and logged exactly one line: name, tab, "false", tab,
// message, ": ", status text. A second log line would add " | " and no longer match.
std::string failureLine(const char* operation, const char* message, VPKeychainStatus status) {
  return std::string(operation) + "\tfalse\t" + message + ": " + VPKeychainStatusText(status);
}

// Vectors are compared element by element, so the entries must stay in the order of the probe's
// record calls.
std::vector<std::string> everyOperationFailsWith(VPKeychainStatus status) {
  return {failureLine("getToken", kLoadTokenMessage, status),
          failureLine("getEphemeralCode", kLoadCodeMessage, status),
          failureLine("setToken", kWriteTokenMessage, status),
          failureLine("setEphemeralCode", kWriteCodeMessage, status),
          failureLine("clearEphemeralCode", kRemoveCodeMessage, status)};
}

class StoreUnreachable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // A fatal failure in SetUp keeps the test body from running, which lets the bodies use these
    // getenv results without a null check.
    ASSERT_NE(std::getenv("SECRET_SERVICE_PID"), nullptr)
        << "run under tests/support/with-secret-service";
    ASSERT_NE(std::getenv("SECRET_SERVICE_BUS_CONFIG"), nullptr)
        << "run under tests/support/with-secret-service";
  }

  // Runs the probe through the given command prefix and returns its lines.
  std::vector<std::string> runProbe(
      std::vector<std::string> prefix, const std::string& mode,
      std::map<std::string, std::optional<std::string>> environment = {}) {
    const auto outputPath = (dir_.path() / "probe.out").string();
    // Set after the caller's entries, so these two win if a caller passes the same names.
    environment["CLOUDREG_STORE_PROBE"] = mode;
    environment["CLOUDREG_STORE_PROBE_OUTPUT"] = outputPath;
    // The test binary becomes the last command of the prefix, so a wrapper such as
    // dbus-run-session starts it. An empty prefix runs it directly.
    prefix.push_back(store_testing::currentExecutable().string());
    // Without the filter the child would run the StoreUnreachable tests too and start children of
    // its own.
    prefix.push_back("--gtest_filter=StoreProbe.RunsEveryOperation");

    test_support::ChildOptions options;
    options.argv = std::move(prefix);
    options.env = std::move(environment);
    options.ownProcessGroup = true;
    options.timeout = kHangGuard;
    const test_support::ChildResult result = test_support::runChild(options);
    // Non-fatal checks, because the fatal ones need a function returning void. A skipped probe
    // also exits with 0, but it writes no file, so the empty result fails the caller's comparison.
    EXPECT_FALSE(result.timedOut) << "the store hung instead of giving up";
    EXPECT_TRUE(result.exited && result.exitStatus == 0)
        << "probe exit status " << result.exitStatus;

    std::ifstream in(outputPath);
    std::stringstream content;
    content << in.rdbuf();
    // str() copies the text without moving the read position, so the getline loop below still
    // starts at the first line.
    const std::string text = content.str();
    EXPECT_EQ(text.find(kProbeToken), std::string::npos) << "the token was logged";
    EXPECT_EQ(text.find(kProbeCode), std::string::npos) << "the ephemeral code was logged";
    if (text.find(kProbeToken) != std::string::npos || text.find(kProbeCode) != std::string::npos) {
      return {};  // keep the secrets out of the failure messages below
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(content, line);)
      lines.push_back(line);
    return lines;
  }

  // GoogleTest builds a new fixture object for each test, so one test's probe.out is not read by
  // another.
  store_testing::TempDir dir_;
};

TEST_F(StoreUnreachable, NoSessionBus) {
  // The address names a socket path inside the fresh temporary folder where nothing listens, so
  // connecting to the bus itself fails.
  auto lines =
      runProbe({}, "unreachable",
               {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string()}});
  EXPECT_EQ(lines, everyOperationFailsWith(VPKeychainNotAvailable));
}

TEST_F(StoreUnreachable, BusWithoutKeyringDaemon) {
  const std::string config = std::getenv("SECRET_SERVICE_BUS_CONFIG");
  // dbus-run-session starts a separate bus for the child, so connecting succeeds here and the
  // failure comes from the missing service. The "--" ends its own options before the probe's
  // command line.
  auto lines = runProbe({"dbus-run-session", "--config-file=" + config, "--"}, "unreachable");
  EXPECT_EQ(lines, everyOperationFailsWith(VPKeychainNotAvailable));
}

// Stops the keyring daemon for the object's lifetime.
class StoppedProcess {
 public:
  explicit StoppedProcess(pid_t pid) : pid_(pid) {
    // A successful kill means that the signal was sent, not that the process has stopped yet,
    // hence the wait.
    stopped_ = ::kill(pid_, SIGSTOP) == 0 && waitUntilStopped();
  }
  // Sent even if the stop was not confirmed in time: a running process is unaffected, while a late
  // stop would otherwise leave the daemon frozen for the tests that follow.
  ~StoppedProcess() { ::kill(pid_, SIGCONT); }
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;
  bool stopped() const { return stopped_; }

 private:
  char state() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The line reads "pid (name) state ...", and the name may itself hold spaces or parentheses.
    // In "812 (a) b) T 1" the last ')' is the one before " T", so two characters further is the
    // state. An unreadable file gives '?'.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
  }
  bool waitUntilStopped() const {
    // At most 500 waits of 10 ms, about five seconds.
    for (int i = 0; i < 500; ++i) {
      if (state() == 'T')
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  pid_t pid_;
  bool stopped_ = false;
};

TEST_F(StoreUnreachable, StoppedKeyringDaemon) {
  const pid_t daemon = static_cast<pid_t>(std::atoi(std::getenv("SECRET_SERVICE_PID")));
  // atoi gives 0 for text that is not a number, and kill with pid 0 would stop this test's own
  // process group.
  ASSERT_GT(daemon, 0);
  // Declared outside the block so that the comparison runs after the daemon has been continued.
  // The fatal assertion inside the block also leaves through the destructor.
  std::vector<std::string> lines;
  {
    StoppedProcess stopped(daemon);
    ASSERT_TRUE(stopped.stopped());
    // With 300 ms per wait, even several waits in each of the five operations stay far below the
    // 20 s guard.
    lines = runProbe({}, "unreachable", {{"CLOUDREG_SECRET_TIMEOUT_MS", "300"}});
  }
  EXPECT_EQ(lines, everyOperationFailsWith(VPKeychainNotAvailable));

  // The daemon runs again and the store with it.
  std::vector<unsigned char> token;
  std::string server;
  std::optional<std::string> account;
  EXPECT_TRUE(VPTokenStore::getTokenAndServerAndAccount(&token, &server, &account));
}

// Unlocking would need a prompt, and the test bus has no prompter: the store must fail, not wait.
TEST_F(StoreUnreachable, LockedKeyringFailsWithoutPrompting) {
  // The probe locks the default collection, so it runs under the support script instead of
  // directly on the bus that this process and the other tests use.
  auto lines = runProbe({std::string(TEST_SUPPORT_DIR) + "/with-secret-service"}, "locked");
  // With no ephemeral code stored, reading it returns false without an error being logged, and
  // clearing it counts as success. The operations that need the locked collection log the
  // interaction status.
  const std::vector<std::string> expected{
      failureLine("getToken", kLoadTokenMessage, VPKeychainInteractionNotAllowed),
      "getEphemeralCode\tfalse\t",
      failureLine("setToken", kWriteTokenMessage, VPKeychainInteractionNotAllowed),
      failureLine("setEphemeralCode", kWriteCodeMessage, VPKeychainInteractionNotAllowed),
      "clearEphemeralCode\ttrue\t",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
