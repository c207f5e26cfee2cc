// The cloud subfilter: its registration, the credentials key, destination, logs and shutdown.
#include "SubfilterNVP.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>

#include "RelayManager.h"
#include "ScopedEnv.h"
#include "TempDir.h"
#include "wkit/Registry.h"
#include "wkit/System.h"
#include "wkit/Text.h"

namespace fs = std::filesystem;
using test_support::readFile;
using test_support::TempDir;

namespace {

using RegisterFunction = void (*)(WKit::Ref<WKit::FilterHost>, WKit::SubfilterList&);

// A reply that is not a JSON boolean reads as false.
bool sessionHas(const char* alias) {
  return RelayManager::getInstance()
      .session("NVP")
      ->rCall("RELAY.hasInterface", alias)
      .toJson()
      .get<bool>();
}

class SubfilterNVPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WKit::setDiagnosticFlags(0);
    host_ = WKit::makeRef<WKit::FilterHost>();
    nvp_ = WKit::makeRef<SubfilterNVP>(host_);
  }
  void TearDown() override {
    nvp_.reset();
    RelayManager::getInstance().session("NVP")->rCall("RELAY.shutdown");
  }

  TempDir dir_;
  test_support::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  test_support::ScopedEnv noBus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  test_support::ScopedEnv noProgramData_{"PROGRAMDATA", nullptr};
  WKit::Ref<WKit::FilterHost> host_;
  WKit::Ref<SubfilterNVP> nvp_;
};

}  // namespace

TEST(RegisterSubfilterTest, AppendsExactlyOneSubfilterAtTheEnd) {
  // RTLD_NOW resolves the plugin's functions while loading, so an unresolved one fails here with a
  // dlerror text instead of at its first call.
  void* plugin = dlopen(WKSF_NVP_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(plugin) << dlerror();
  auto registerSubfilter = reinterpret_cast<RegisterFunction>(dlsym(plugin, "RegisterSubfilter"));
  ASSERT_TRUE(registerSubfilter);
  {
    // The inner block ends every reference to the host and the filters before dlclose. A subfilter
    // released later would run its destructor from code that is no longer mapped.
    WKit::Ref<WKit::FilterHost> host = WKit::makeRef<WKit::FilterHost>();
    WKit::SubfilterList& list = host->subfilters();
    list.push_back(WKit::makeRef<WKit::WriterFilter>("writer", 1, host));
    list.push_back(WKit::makeRef<WKit::SubfilterCore>("other", 0, host));
    WKit::Ref<WKit::SubfilterCore> first = list[0], second = list[1];
    // Counted after the two hand-made filters have taken their references, so the expected growth
    // of one below belongs to the new subfilter alone.
    long hostRefs = host->refCount();

    registerSubfilter(host, list);

    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], first);
    EXPECT_EQ(list[1], second);
    EXPECT_EQ(list[2]->name(), "nvp");
    EXPECT_EQ(list[2]->kind(), 3);
    EXPECT_EQ(list[2]->host(), host);
    EXPECT_EQ(list[2]->refCount(), 1) << "the list holds the only reference";
    // kind() is just a number; the cast shows that the object really derives from
    // SubfilterCallback.
    EXPECT_NE(dynamic_cast<WKit::SubfilterCallback*>(list[2].get()), nullptr);
    EXPECT_EQ(host->refCount(), hostRefs + 1) << "the subfilter keeps the host, the call does not";
    // The list belongs to the host and its new entry holds the host, which is a cycle. Clearing
    // the host breaks it, so that both can be destroyed while the plugin is still loaded.
    host->clear();
  }
  dlclose(plugin);
}

// The path is the parent path followed directly by the public name. With no name set it is the
// default parent alone, and a parent from the settings replaces the default and must bring its own
// trailing backslash.
TEST_F(SubfilterNVPTest, CredentialsKeyPath) {
  EXPECT_EQ(nvp_->credentialsKeyPath(), L"SOFTWARE\\Corvana\\VELTRA\\");
  nvp_->settings().set("NvpPublicName", L"Nubis Print");
  EXPECT_EQ(nvp_->credentialsKeyPath(), L"SOFTWARE\\Corvana\\VELTRA\\Nubis Print");
  nvp_->settings().set("weavekit.user.pluginregpath", L"SOFTWARE\\Other\\");
  EXPECT_EQ(nvp_->credentialsKeyPath(), L"SOFTWARE\\Other\\Nubis Print");
  nvp_->settings().set("weavekit.user.pluginregpath", L"SOFTWARE\\Joined");
  EXPECT_EQ(nvp_->credentialsKeyPath(), L"SOFTWARE\\JoinedNubis Print") << "no separator added";
}

TEST_F(SubfilterNVPTest, ReadsAndDeletesTheCredentialsKey) {
  const std::wstring key = L"SOFTWARE\\Corvana\\VELTRA\\Nubis";
  ASSERT_TRUE(WKit::Registry::writeString(key, L"token", L"tok-1"));
  ASSERT_TRUE(WKit::Registry::writeString(key, L"server", L"example.test:444"));
  nvp_->settings().set("NvpPublicName", L"Nubis");
  nvp_->readCredentials();
  EXPECT_EQ(nvp_->token(), "tok-1");
  EXPECT_EQ(nvp_->server(), "example.test:444");

  // Another key that does not exist leaves both as they were.
  nvp_->settings().set("NvpPublicName", L"Missing");
  nvp_->readCredentials();
  EXPECT_EQ(nvp_->token(), "tok-1");
  EXPECT_EQ(nvp_->server(), "example.test:444");

  // A key without its server cannot be read: both are emptied.
  ASSERT_TRUE(WKit::Registry::writeString(L"SOFTWARE\\Corvana\\VELTRA\\Half", L"token", L"t"));
  nvp_->settings().set("NvpPublicName", L"Half");
  nvp_->readCredentials();
  EXPECT_EQ(nvp_->token(), "");
  EXPECT_EQ(nvp_->server(), "");

  // Reading and deleting both work on the key the current settings name, so the name goes back to
  // Nubis first. Half must survive, which shows that the parent and its other keys are left alone.
  nvp_->settings().set("NvpPublicName", L"Nubis");
  nvp_->deleteCredentialsKey();
  EXPECT_FALSE(WKit::Registry::keyExists(key));
  EXPECT_TRUE(WKit::Registry::keyExists(L"SOFTWARE\\Corvana\\VELTRA\\Half"));

  // The key with a set parent path.
  ASSERT_TRUE(WKit::Registry::writeString(L"SOFTWARE\\Mine\\Nubis", L"token", L"tok-2"));
  ASSERT_TRUE(WKit::Registry::writeString(L"SOFTWARE\\Mine\\Nubis", L"server", L"s2"));
  nvp_->settings().set("weavekit.user.pluginregpath", L"SOFTWARE\\Mine\\");
  nvp_->readCredentials();
  EXPECT_EQ(nvp_->token(), "tok-2");
  EXPECT_EQ(nvp_->server(), "s2");
}

TEST_F(SubfilterNVPTest, SettingsCannotNameAKeyOutsideTheRegistry) {
  // A file that "..\..\..\victim" would reach from the registry's root.
  fs::path victim = dir_.path() / "config" / "wkit" / "victim";
  fs::create_directories(victim);
  std::ofstream(victim / "token") << "outside";
  std::ofstream(victim / "server") << "outside";
  // The names try both separators, a bare parent step, an empty name, a trailing separator and an
  // embedded NUL. The last one needs the explicit length 3, since without it the text would end at
  // the NUL and be just "a".
  const std::wstring names[] = {L"..\\..\\..\\victim",   L"../../../victim", L"..", L"", L"x\\",
                                std::wstring(L"a\0b", 3)};
  for (const std::wstring& name : names) {
    nvp_->settings().set("weavekit.user.pluginregpath", L"");
    nvp_->settings().set("NvpPublicName", name);
    nvp_->readCredentials();
    // No readable key was ever named in this test, so the token is still empty. The text "outside"
    // here would mean that the read had reached the victim's file.
    EXPECT_EQ(nvp_->token(), "");
    nvp_->deleteCredentialsKey();
    EXPECT_TRUE(fs::exists(victim / "token"));
  }
  // The same climb again, now split so that the steps upward come from the parent path and the
  // name itself looks harmless.
  nvp_->settings().set("weavekit.user.pluginregpath", L"..\\..\\..\\");
  nvp_->settings().set("NvpPublicName", L"victim");
  nvp_->readCredentials();
  EXPECT_EQ(nvp_->token(), "");
  nvp_->deleteCredentialsKey();
  EXPECT_TRUE(fs::exists(victim / "token"));
}

TEST_F(SubfilterNVPTest, TheFirstLoggedPathFixesTheLogFile) {
  fs::path d = dir_.path();
  nvp_->log(WKit::Path(d / "job-1.pdf"), "first");
  nvp_->log(WKit::Path(d / "job-2.pdf"), "second");
  nvp_->log(WKit::Path(d / "other.log"), "third");
  EXPECT_FALSE(fs::exists(d / "job-2.log"));
  EXPECT_FALSE(fs::exists(d / "other.log"));
  std::string text = readFile(d / "job-1.log");
  std::size_t first = text.find("] first\n"), second = text.find("] second\n"),
              third = text.find("] third\n");
  // Checking the third position is enough here: npos is the largest value, so a missing first or
  // second line fails one of the two order checks below.
  ASSERT_NE(third, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  // "] third\n" has 8 characters, so nothing may follow the third line.
  EXPECT_EQ(third + 8, text.size());

  // A new subfilter has no log file fixed yet. Its first path already ends in .log and is used as
  // it is, and the path without an extension that follows can no longer change it.
  WKit::Ref<SubfilterNVP> other = WKit::makeRef<SubfilterNVP>(host_);
  other->log(WKit::Path(d / "job_1.log"), "kept");
  EXPECT_NE(readFile(d / "job_1.log").find("kept\n"), std::string::npos);
  other->log(WKit::Path(d / "noext"), "x");
  EXPECT_FALSE(fs::exists(d / "noext.log"));
}

TEST_F(SubfilterNVPTest, DestinationExpandsEnvironmentVariables) {
  test_support::ScopedEnv root("NVP_TEST_ROOT", dir_.path().string());
  nvp_->settings().set("NvpDestination", L"%NVP_TEST_ROOT%/jobs");
  EXPECT_EQ(nvp_->expandedDestination(), WKit::toWide(dir_.path().string()) + L"/jobs");
  nvp_->settings().set("NvpDestination", L"%NVP_TEST_UNSET_X%/jobs");
  EXPECT_EQ(nvp_->expandedDestination(), L"%NVP_TEST_UNSET_X%/jobs");
}

namespace {
// rfind from position 0 can match only at the start, which makes it a prefix test. The directory
// must exist, or the iterator throws.
std::vector<fs::path> filesStartingWith(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0)
      found.push_back(e.path());
  return found;
}
}  // namespace

TEST_F(SubfilterNVPTest, DiagnosticFlag16SetsUpTheBusLogOnce) {
  fs::path certs = dir_.path() / "certs", jobs = dir_.path() / "jobs";
  fs::create_directories(certs);
  std::ofstream(certs / "cacert.pem") << "x";
  nvp_->settings().set("weavekit.thirdparty.path", WKit::toWide(certs.string()));
  nvp_->settings().set("NvpDestination", WKit::toWide(jobs.string()));
  WKit::setDiagnosticFlags(0x10 | 0x01);

  std::int64_t before = WKit::unixTime();
  std::wstring timeText = nvp_->setUpBusLog();
  std::int64_t seconds = std::stoll(timeText);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, WKit::unixTime());
  EXPECT_TRUE(sessionHas("WKLOGGER"));
  EXPECT_EQ(nvp_->connectionLogPath(timeText),
            WKit::toWide(jobs.string()) + L"\\connection_" + timeText + L".log");
  // The bus takes the backslash for the separator it is.
  std::vector<fs::path> rlogs = filesStartingWith(jobs, "rlog_");
  ASSERT_EQ(rlogs.size(), 1u);
  EXPECT_EQ(rlogs[0].filename().string(), "rlog_" + WKit::toNarrow(timeText) + ".log");
  std::string firstLog = readFile(rlogs[0]);

  // The interface set-up adds the HTTP client; the logger present is kept, not configured anew
  // (a second later, a new one would have a name of its own).
  test_support::ScopedEnv later("WKIT_UNIX_TIME", std::to_string(seconds + 1));
  ASSERT_TRUE(nvp_->ensureHttpInterface());
  EXPECT_TRUE(sessionHas("HTTP"));
  EXPECT_EQ(filesStartingWith(jobs, "rlog_").size(), 1u);
  EXPECT_EQ(readFile(rlogs[0]).find("log set up", firstLog.size()), std::string::npos);
}

TEST_F(SubfilterNVPTest, WithoutFlag16NoBusLogIsMade) {
  fs::path certs = dir_.path() / "certs", jobs = dir_.path() / "jobs";
  fs::create_directories(certs);
  std::ofstream(certs / "cacert.pem") << "x";
  nvp_->settings().set("weavekit.user.localplugins.path", WKit::toWide(certs.string()));
  nvp_->settings().set("NvpDestination", WKit::toWide(jobs.string()));
  // All 32 bits but 0x10, so no other flag may switch the bus log on either.
  WKit::setDiagnosticFlags(0xffffffef);
  ASSERT_TRUE(nvp_->ensureHttpInterface());
  EXPECT_TRUE(sessionHas("HTTP"));
  EXPECT_FALSE(sessionHas("WKLOGGER"));
  // Not even the destination directory is created when there is no log to put in it.
  EXPECT_FALSE(fs::exists(jobs));
}

TEST_F(SubfilterNVPTest, DestructionShutsTheSessionDownAndReturnsAtOnceWithoutAnIcon) {
  fs::path certs = dir_.path() / "certs";
  fs::create_directories(certs);
  std::ofstream(certs / "cacert.pem") << "x";
  nvp_->settings().set("weavekit.thirdparty.path", WKit::toWide(certs.string()));
  ASSERT_TRUE(nvp_->ensureHttpInterface());
  ASSERT_TRUE(sessionHas("HTTP"));
  auto start = std::chrono::steady_clock::now();
  // This drops the fixture's only reference, so the destructor runs inside the timed span.
  // TearDown then resets an already empty reference.
  nvp_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(sessionHas("HTTP"));
}
