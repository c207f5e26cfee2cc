// The Win32 edge of the framework, the bus and the plug-in, run under Wine (with-wine).
// The framework's headers first: windows.h defines macros named as some of their constants.
#include "FileLock.h"
#include "RelayManager.h"
#include "SubfilterNVP.h"
#include "wkit/BackingStore.h"
#include "wkit/Path.h"
#include "wkit/Registry.h"
#include "wkit/Shell.h"
#include "wkit/System.h"
#include "wkit/Text.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using RelayCore::json;

namespace {

// Runs the parts that need the real Win32 API: registry, text conversion, paths, file locks, the
// balloon of the notification area and HTTPS over WinHTTP. Tests that need files work in a
// TempFolder, and registry tests use keys with a new GUID in the name, so runs do not meet each
// other's leftovers. The balloon and WinHttp tests are steered through environment variables, read
// by this helper, which gives the empty text for an unset one. The WinHttp tests share one named
// session, set up and shut down around each test, and those that change the server's scenario set
// it back at their end.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A folder below the system's temporary path, made unique by the first eight characters of a GUID
// and removed with its content on destruction. Locals declared after it are destroyed before it,
// so files they hold open are closed by the time the folder goes.
class TempFolder {
 public:
  TempFolder() {
    wchar_t base[MAX_PATH];
    ::GetTempPathW(MAX_PATH, base);
    path_ = fs::path(base) / ("wkit-" + WKit::createGuid().text().substr(0, 8));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    // The overload with an error code does not throw on file errors; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(Registry, StringsRoundTripAndTheKeyGoesWithItsValues) {
  const std::wstring key =
      L"SOFTWARE\\Corvana\\VELTRA\\Test" + WKit::toWide(WKit::createGuid().text());
  EXPECT_FALSE(WKit::Registry::keyExists(key));
  // These are ASSERTs because the reads below dereference the optional they get. The bytes spell
  // characters outside ASCII, so a conversion through a code page would show.
  ASSERT_TRUE(WKit::Registry::writeString(key, L"token", WKit::toWide("t\xC3\xB6k\xE2\x82\xAC")));
  ASSERT_TRUE(WKit::Registry::writeString(key, L"server", L"localhost:444"));
  EXPECT_TRUE(WKit::Registry::keyExists(key));
  EXPECT_EQ(WKit::toNarrow(*WKit::Registry::readString(key, L"token")), "t\xC3\xB6k\xE2\x82\xAC");
  EXPECT_EQ(*WKit::Registry::readString(key, L"server"), L"localhost:444");
  EXPECT_FALSE(WKit::Registry::readString(key, L"missing"));
  EXPECT_TRUE(WKit::Registry::deleteKey(key));
  EXPECT_FALSE(WKit::Registry::keyExists(key));
  EXPECT_TRUE(WKit::Registry::deleteKey(key)) << "a missing key is gone already";
}

TEST(Registry, APathWithAnEmptyPartNamesNoKeyNotItsParent) {
  const std::wstring parent = L"SOFTWARE\\Corvana\\Test" + WKit::toWide(WKit::createGuid().text());
  ASSERT_TRUE(WKit::Registry::writeString(parent, L"token", L"t"));
  // If empty parts were dropped, the first two paths would name the parent itself, the empty text
  // the root, and the last a child x. A delete could then remove far more than was asked for.
  for (const std::wstring& path :
       {parent + L"\\", L"\\" + parent, std::wstring(), parent + L"\\\\x"}) {
    SCOPED_TRACE(WKit::toNarrow(path));
    EXPECT_FALSE(WKit::Registry::keyExists(path));
    EXPECT_FALSE(WKit::Registry::readString(path, L"token"));
    EXPECT_FALSE(WKit::Registry::deleteKey(path));
    EXPECT_FALSE(WKit::Registry::writeString(path, L"server", L"s"));
  }
  EXPECT_TRUE(WKit::Registry::keyExists(parent)) << "the parent key is left alone";
  WKit::Registry::deleteKey(parent);
}

TEST(Registry, AValueThatIsNoStringIsNotRead) {
  const std::wstring key = L"SOFTWARE\\Corvana\\Test" + WKit::toWide(WKit::createGuid().text());
  // Written through the raw API, because the test needs a DWORD and writeString writes strings.
  HKEY h = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h,
                              nullptr),
            ERROR_SUCCESS);
  DWORD number = 7;
  ::RegSetValueExW(h, L"token", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                   sizeof number);
  ::RegCloseKey(h);
  // The stored type has to be checked: the four bytes 07 00 00 00, read as UTF-16, would pass for
  // a text of one character with its terminator.
  EXPECT_FALSE(WKit::Registry::readString(key, L"token"));
  WKit::Registry::deleteKey(key);
}

TEST(Text, Utf8AndUtf16) {
  const std::string clef = "G \xF0\x9D\x84\x9E";  // U+1D11E: a surrogate pair in UTF-16
  // G, the space and the two halves of the surrogate pair make four units, from six bytes of
  // UTF-8.
  EXPECT_EQ(WKit::toWide(clef).size(), 4u);
  EXPECT_EQ(WKit::toNarrow(WKit::toWide(clef)), clef);
  EXPECT_EQ(WKit::toUtf16(clef), u"G \U0001D11E");
  EXPECT_EQ(WKit::toWide("bad \xC3"), L"") << "invalid UTF-8 gives the empty text";
  // Here a lone surrogate gives the empty text, while the bus's json in the next test puts U+FFFD
  // in its place. The two conversions are not interchangeable.
  EXPECT_EQ(WKit::toNarrow(std::wstring(1, static_cast<wchar_t>(0xD800))), "");
}

TEST(Text, TheBusKeepsSurrogatePairsWhole) {
  const std::wstring clef = L"G \U0001D11E";
  const json value(clef);
  EXPECT_EQ(value.get<std::string>(), "G \xF0\x9D\x84\x9E");
  EXPECT_EQ(value.get<std::wstring>(), clef);
  EXPECT_EQ(json(std::wstring(1, static_cast<wchar_t>(0xD800))).get<std::string>(), "\xEF\xBF\xBD")
      << "a lone surrogate becomes U+FFFD";
}

TEST(Text, ExpandEnvironmentStringsAsksTheLengthThenExpands) {
  ::SetEnvironmentVariableW(L"WKIT_T_A", L"C:\\srv\\a");
  ::SetEnvironmentVariableW(L"WKIT_T_UNSET", nullptr);
  const wchar_t* text = L"%WKIT_T_A%\\dest %WKIT_T_UNSET% 100%";
  // A null buffer of size 0 asks for the length, counted in characters with the terminator.
  const std::size_t needed = WKit::expandEnvironmentStrings(text, nullptr, 0);
  // An unset variable stays as written, percent signs included, and so does the single percent
  // sign at the end.
  const std::wstring expected = L"C:\\srv\\a\\dest %WKIT_T_UNSET% 100%";
  // 33 characters and the terminator make 34. The buffer below is sized from this number, hence
  // the ASSERT.
  ASSERT_EQ(needed, expected.size() + 1);
  std::wstring out(needed, L'\0');
  EXPECT_EQ(WKit::expandEnvironmentStrings(text, out.data(), needed), needed);
  // Cuts off the terminator that the call wrote into the buffer; a wstring would count it as a
  // character and the comparison would fail.
  out.resize(needed - 1);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(WKit::getEnvironment(L"WKIT_T_A"), L"C:\\srv\\a");
  EXPECT_FALSE(WKit::getEnvironment(L"WKIT_T_UNSET"));
}

TEST(System, VersionGuidAndIcon) {  // 32517: IDI_WINLOGO
  const WKit::OsVersion v = WKit::systemVersion();
  EXPECT_GE(v.major, 6u);
  EXPECT_GT(v.build, 0u);
  // NUBIS_EXPECT_OS: the version the prefix was set to. This test program has no manifest, to
  // which GetVersionExW reports Windows 8 (6.2) on any newer system.
  if (const std::string expected = env("NUBIS_EXPECT_OS"); !expected.empty()) {
    EXPECT_EQ(std::to_string(v.major) + "." + std::to_string(v.minor), expected)
        << v.major << "." << v.minor << "." << v.build;
  }
  EXPECT_FALSE(WKit::createGuid() == WKit::createGuid());
  EXPECT_NE(WKit::Shell::loadIcon(32517), 0u);
}

TEST(Path, FoldersListingsAndTimes) {
  TempFolder tmp;
  // Neither a nor b exists yet, so createFolder has to make the whole chain.
  const WKit::Path nested(tmp.path().wstring() + L"\\a\\b");
  ASSERT_TRUE(nested.createFolder());
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "b"));
  for (const char* name : {"one.log", "TWO.LOG", "three.log.txt", "four.txt"})
    std::ofstream(tmp.path() / "a" / "b" / name) << "x";
  std::vector<std::wstring> names;
  for (const WKit::Path& p : nested.list(L"*.log"))
    names.push_back(p.fileName());
  // The pattern ignores case, so TWO.LOG matches, and it covers the whole name, so three.log.txt
  // does not. The order goes by character code: "T" is 84 and "o" is 111, which puts TWO.LOG first
  // although one.log was created before it.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"TWO.LOG", L"one.log"}));

  const WKit::Path file = nested.join(L"one.log");
  // Setting the time needs just the right to write attributes. The share mode 0 keeps others out
  // while the handle is open, so it has to be closed before the file is removed below.
  HANDLE h = ::CreateFileW(file.wide().c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // 2001-09-09 01:46:40 UTC, 1000000000 s after 1970.
  const std::uint64_t ticks = (1'000'000'000ull + 11'644'473'600ull) * 10'000'000ull;
  // A FILETIME counts steps of 100 ns from 1601. The sum above adds the 11,644,473,600 s between
  // 1601 and 1970, then multiplies by 10,000,000 steps per second; the 64-bit result is split into
  // its low and high halves.
  FILETIME at{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &at));
  ::CloseHandle(h);
  EXPECT_EQ(file.lastWriteTime(), 1'000'000'000);
  EXPECT_TRUE(file.remove());
  EXPECT_FALSE(file.exists());
}

TEST(BackingStore, SavesReplacesAndRefusesAnExistingFileForTheFileWriter) {
  TempFolder tmp;
  WKit::Ref<WKit::BackingStore> store = WKit::makeRef<WKit::BackingStore>();
  const std::string bytes(300000, 'z');
  ASSERT_EQ(store->write(bytes.data(), bytes.size()), bytes.size());
  const WKit::Path file(tmp.path() / "job.pdf");
  ASSERT_TRUE(store->save(file));
  ASSERT_TRUE(store->save(file)) << "save replaces";
  // Depends on the saves above: the file has to exist already for this refusal.
  EXPECT_FALSE(WKit::FileWriter::write(*store, file)) << "the file writer makes new files only";
  WKit::Ref<WKit::BackingStore> loaded = WKit::makeRef<WKit::BackingStore>();
  ASSERT_TRUE(loaded->load(file));
  // Also shows that the second save replaced the file; had it appended, 600,000 bytes would come
  // back.
  EXPECT_EQ(loaded->contents(), bytes);
  EXPECT_FALSE(loaded->load(WKit::Path(tmp.path() / "missing")));
}

TEST(FileLock, OneHolderAtATime) {
  TempFolder tmp;
  const WKit::Path file(tmp.path() / ".nvp.lock");
  std::optional<FileLock> held = FileLock::acquire(file, FileLock::Mode::Wait);
  ASSERT_TRUE(held);
  // Has to be Try: with Wait this thread would block on the lock it holds itself.
  EXPECT_FALSE(FileLock::acquire(file, FileLock::Mode::Try));
  // Destroying the holder releases the lock, with no separate unlock call.
  held.reset();
  EXPECT_TRUE(FileLock::acquire(file, FileLock::Mode::Try));
}

bool hidden(const WKit::Path& file) {
  const DWORD attributes = ::GetFileAttributesW(file.systemName().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
}

// Claim and part files have '.' names, which Explorer does not hide: they carry the attribute,
// and the job file they are renamed to does not. (Wine reports every '.' name as hidden by
// itself, so under Wine this shows the renamed file only.)
TEST(Path, DotNamesAreHiddenAndLoseItWhenRenamed) {
  TempFolder tmp;
  const WKit::Path claim(tmp.path() / ".job1.lock");
  ASSERT_TRUE(FileLock::acquire(claim, FileLock::Mode::Try));
  EXPECT_TRUE(hidden(claim));
  WKit::Ref<WKit::BackingStore> store = WKit::makeRef<WKit::BackingStore>();
  ASSERT_EQ(store->write("pdf", 3), 3u);
  const WKit::Path part(tmp.path() / ".job1.pdf.part");
  ASSERT_TRUE(store->moveTo(part));
  EXPECT_TRUE(hidden(part));
  ASSERT_EQ(store->write("pdf", 3), 3u);
  EXPECT_TRUE(store->save(part)) << "a hidden file is replaced";
  const WKit::Path job(tmp.path() / "job1.pdf");
  ASSERT_TRUE(part.renameTo(job));
  EXPECT_TRUE(job.exists());
  EXPECT_FALSE(part.exists());
  EXPECT_FALSE(hidden(job));
}

// A scanner's or sync client's handle without FILE_SHARE_DELETE, closed after a moment.
TEST(Path, RenameAndRemoveWaitForAnotherProgramsHandle) {
  TempFolder tmp;
  const WKit::Path from(tmp.path() / "a.pdf");
  const WKit::Path to(tmp.path() / "b.pdf");
  for (const bool rename : {true, false}) {
    std::ofstream(from.native()) << "x";
    HANDLE held = ::CreateFileW(from.systemName().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread closer([held] {
      ::Sleep(300);
      ::CloseHandle(held);
    });
    EXPECT_TRUE(rename ? from.renameTo(to) : from.remove()) << (rename ? "rename" : "remove");
    closer.join();
    EXPECT_FALSE(from.exists());
    to.remove();
  }
}

// Past MAX_PATH the calls need the "\\?\" form (Wine takes long names without it too).
TEST(Path, NamesLongerThanMaxPath) {
  TempFolder tmp;
  fs::path deep = tmp.path();
  for (int i = 0; i < 6; ++i)
    deep /= std::wstring(60, static_cast<wchar_t>(L'a' + i));
  const WKit::Path folder(deep);
  ASSERT_GT(folder.wide().size(), static_cast<std::size_t>(MAX_PATH));
  ASSERT_TRUE(folder.createFolder());
  WKit::Ref<WKit::BackingStore> store = WKit::makeRef<WKit::BackingStore>();
  ASSERT_EQ(store->write("long", 4), 4u);
  const WKit::Path part = folder.join(L".j.pdf.part");
  ASSERT_TRUE(store->save(part));
  const WKit::Path job = folder.join(L"j.pdf");
  ASSERT_TRUE(part.renameTo(job));
  ASSERT_EQ(folder.list(L"*.pdf").size(), 1u);
  EXPECT_TRUE(folder.list(L"*.pdf")[0] == job);
  WKit::Ref<WKit::BackingStore> loaded = WKit::makeRef<WKit::BackingStore>();
  ASSERT_TRUE(loaded->load(job));
  EXPECT_EQ(loaded->contents(), "long");
  EXPECT_TRUE(job.lastWriteTime());
  EXPECT_TRUE(job.remove());
  EXPECT_FALSE(job.exists());
}

// NUBIS_EXPECT_SHELL: "accept" under Xvfb, where Wine's explorer has a notification area;
// "refuse" without a display.
TEST(Balloon, TheRealRecordGoesToTheShell) {
  const std::string expect = env("NUBIS_EXPECT_SHELL");
  // The outcome depends on whether a shell is there to take the icon, so the caller has to say
  // which one to expect; a guess could hide a failure.
  ASSERT_TRUE(expect == "accept" || expect == "refuse") << "set NUBIS_EXPECT_SHELL";
  TempFolder tmp;
  std::vector<WKit::Shell::NotifyEvent> events;
  // The observer writes into the local vector above, so it has to be taken out before this
  // function returns. It is set before the plug-in object exists and removed after that is gone,
  // so that all its events are seen.
  WKit::Shell::setNotifyObserver([&](const WKit::Shell::NotifyEvent& e) { events.push_back(e); });
  {
    WKit::Ref<WKit::FilterHost> host = WKit::makeRef<WKit::FilterHost>();
    WKit::Ref<SubfilterNVP> subfilter(new SubfilterNVP(host));
    subfilter->settings().set("NvpDestination", WKit::SettingValue(tmp.path().wstring()));
    subfilter->showBalloon("first");
    const WKit::Shell::NotifyIconData& icon = subfilter->notifyIcon();
    // cbSize tells the shell which layout of the record it is given, so a change to the struct or
    // to the way it is filled shows up in these checks.
    EXPECT_EQ(icon.cbSize, 976u) << "Wine reports Windows 6.1";
    EXPECT_EQ(icon.uVersion, 4u);
    EXPECT_EQ(icon.uFlags, 0x32u);
    EXPECT_EQ(icon.dwInfoFlags, 2u);
    EXPECT_NE(icon.hIcon, 0u);
    // Copied by value before the second balloon, so that the first GUID is still there to compare,
    // whatever the call does to the record.
    const WKit::Guid firstGuid = icon.guidItem;
    subfilter->showBalloon("second");
    EXPECT_FALSE(subfilter->notifyIcon().guidItem == firstGuid);
    // Two balloons leave one icon, because the second removes the first before it adds its own.
    EXPECT_EQ(WKit::Shell::shownIconCount(), expect == "accept" ? 1u : 0u);
    // Let go while the observer is still set, so that the removal of the icon is recorded as the
    // fourth event.
    subfilter.reset();
    host->clear();
  }
  WKit::Shell::setNotifyObserver(nullptr);
  EXPECT_EQ(WKit::Shell::shownIconCount(), 0u) << "the destructor removes the icon";
  // add first, delete + add second, delete at the end
  ASSERT_EQ(events.size(), 4u);
  // Events 0 and 2 are the two adds, 1 and 3 the deletes.
  EXPECT_EQ(events[0].text, "first");
  EXPECT_EQ(events[0].title, "VaporPrint");
  EXPECT_EQ(events[2].text, "second");
  for (const auto& e : events)
    EXPECT_EQ(e.accepted, expect == "accept");
  // The plug-in reports nothing when the shell refuses: no log file appears.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// NUBIS_WINE_SERVER and NUBIS_WINE_UNTRUSTED_SERVER: devservers that with-wine started.
class WinHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = env("NUBIS_WINE_SERVER");
    if (server_.empty())
      GTEST_SKIP() << "needs with-wine --devserver";
    // The name is fixed and the session outlives the test, so the shutdown in TearDown is what
    // clears the interface for the next test.
    session_ = RelayManager::getInstance().session("WINTEST");
    json config = json::object();
    config["alias"] = "HTTP";
    config["sessionId"] = "WINTEST";
    session_->rCall("RELAY.addInterface", "RelayHttpClient", config);
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a skipped SetUp too, and then session_ is still null.
    if (session_)
      session_->rCall("RELAY.shutdown");
  }
  // Gives an object with "code" and "data" when the server answered, or with "error" and no "code"
  // when the request was refused or failed. The tests below tell the two apart by "code".
  json request(const std::string& url, const json& options) {
    return session_->rCall("HTTP.request", url, options).toJson();
  }
  static json headers(std::initializer_list<const char*> lines) {
    json array = json::array();
    for (const char* line : lines)
      array.push_back(line);
    return array;
  }
  // Writes a second file and renames it over the first, so a reader finds the old scenario or the
  // new one, not half a text. The temporary stream closes at the end of its statement, before the
  // rename.
  void setScenario(const std::string& text) {
    std::ofstream(env("NUBIS_WINE_SCENARIO") + ".new") << text;
    fs::rename(env("NUBIS_WINE_SCENARIO") + ".new", env("NUBIS_WINE_SCENARIO"));
  }
  std::string server_;
  std::shared_ptr<RelaySession> session_;
};

TEST_F(WinHttp, GetPostAndAStreamedPut) {
  json get = json::object();
  get["headers"] =
      headers({"Authorization: Bearer tok-1", "x-vaporprint-client-version: windows-6.1.7601"});
  json info = request("https://" + server_ + "/api/session/user_info", get);
  // Stops here on a failed request, which has no "code" or "data" to look at, and prints its
  // error.
  ASSERT_TRUE(info.containsKey("code")) << info.stringify();
  EXPECT_EQ(info["code"].get<std::int64_t>(), 200);
  EXPECT_NE(info["data"].get<std::string>().find("user@example.test"), std::string::npos);

  json post = json::object();
  post["headers"] = headers({"Content-Type: application/json", "Authorization: Bearer tok-1"});
  // No method is named: the body makes this a POST, as "put" makes the upload below a PUT.
  post["postfields"] = R"({"file_name":"a.pdf"})";
  json target = request("https://" + server_ + "/api/my_prints/v1/upload_target", post);
  ASSERT_EQ(target["code"].get<std::int64_t>(), 201) << target.stringify();

  TempFolder tmp;
  const fs::path file = tmp.path() / "job.pdf";
  // The temporary stream is closed at the end of the statement, so all 200,000 bytes are in the
  // file before the request reads it.
  std::ofstream(file, std::ios::binary) << std::string(200000, 'p');
  json put = json::object();
  put["put"] = true;
  put["inputfile"] = file.wstring();
  put["noextraslash"] = true;
  put["headers"] = headers({"x-vaporprint-client-version: windows-6.1.7601"});
  json uploaded = request("https://" + server_ + "/upload/wintest1", put);
  ASSERT_EQ(uploaded["code"].get<std::int64_t>(), 200) << uploaded.stringify();

  std::ifstream record(env("NUBIS_WINE_RECORD"));
  std::string line, last;
  // The record holds one JSON text per line, and the PUT was the last request, so the last line
  // belongs to it.
  while (std::getline(record, line))
    last = line;
  // Without a record, last is empty and parse throws, which fails the test.
  const nlohmann::json recorded = nlohmann::json::parse(last);
  EXPECT_EQ(recorded["method"], "PUT");
  EXPECT_EQ(recorded["body_size"], 200000);
  EXPECT_EQ(recorded["headers"]["content-length"], "200000") << "a length, not chunks";
  // The earlier requests in this session sent a bearer token. It must not carry over to an upload
  // whose own headers leave it out.
  EXPECT_FALSE(recorded["headers"].contains("authorization"));
}

TEST_F(WinHttp, RefusesWhatItMustNotDo) {
  const json get = json::object();
  json untrusted =
      request("https://" + env("NUBIS_WINE_UNTRUSTED_SERVER") + "/api/session/user_info", get);
  EXPECT_FALSE(untrusted.containsKey("code")) << "a server whose CA is not trusted";
  // 12045: an unknown CA; Wine 8 reports it during the handshake as 12157, a secure channel error.
  const std::string why = untrusted["error"].get<std::string>();
  EXPECT_TRUE(why.find("12045") != std::string::npos || why.find("12157") != std::string::npos)
      << why;

  // Keeps the colon: "localhost:444" gives ":444". With the same port, the scheme is what makes
  // the difference.
  const std::string port = server_.substr(server_.find(':'));
  json plain = request("http://localhost" + port + "/api/session/user_info", get);
  EXPECT_FALSE(plain.containsKey("code")) << "http is refused";

  json badHeader = json::object();
  // The line break would end the first header and smuggle in a second one, so the whole request is
  // refused.
  badHeader["headers"] = headers({"X-A: one\r\nX-B: two"});
  EXPECT_FALSE(
      request("https://" + server_ + "/api/session/user_info", badHeader).containsKey("code"));
}

TEST_F(WinHttp, NoRedirectsAndABoundedAnswer) {
  setScenario(R"({"user_info": {"status": 302, "location": "https://localhost:1/elsewhere"},
                  "upload_target": {"endless": true}})");
  const json get = json::object();
  // The location points to port 1, where nothing is expected to answer; a client that followed it
  // would not come back with 302.
  json moved = request("https://" + server_ + "/api/session/user_info", get);
  EXPECT_EQ(moved["code"].get<std::int64_t>(), 302) << "the redirect is the answer";

  json post = json::object();
  post["postfields"] = "{}";
  json endless = request("https://" + server_ + "/api/my_prints/v1/upload_target", post);
  // An answer that passes the size limit becomes an error without a code, so a caller cannot take
  // the part read so far for the whole.
  EXPECT_FALSE(endless.containsKey("code"));
  EXPECT_NE(endless["error"].get<std::string>().find("larger than"), std::string::npos)
      << endless.stringify();
  // The scenario file outlives this test, so later ones would get the redirect and the endless
  // answer.
  setScenario("{}");
}

// The whole-request limit ("timeout_ms", 5 s for the user information at job set-up) and the
// stall limit that tests shorten through the environment hold on WinHTTP as with libcurl.
TEST_F(WinHttp, TimeLimitsEndSlowAndSilentServers) {
  // Both delays are far above the 700 ms limits set below, so each request has to end by its
  // limit.
  setScenario(R"({"user_info": {"delay_ms": 4000}, "upload_target": {"delay_ms": 4000}})");
  json limited = json::object();
  limited["timeout_ms"] = 700;
  const auto started = std::chrono::steady_clock::now();
  json slow = request("https://" + server_ + "/api/session/user_info", limited);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(slow.containsKey("code")) << slow.stringify();
  EXPECT_NE(slow["error"].get<std::string>().find("time limit"), std::string::npos)
      << slow.stringify();
  // 3500 ms lies between the 700 ms limit and the 4000 ms delay, which leaves a slow machine 2800
  // ms to spare.
  EXPECT_LT(took, std::chrono::milliseconds(3500)) << "ended by its limit, not by the answer";

  json wrongLimit = json::object();
  // A negative limit is refused. If it meant no limit, the answer would arrive after 4 s and carry
  // a code.
  wrongLimit["timeout_ms"] = -1;
  EXPECT_FALSE(
      request("https://" + server_ + "/api/session/user_info", wrongLimit).containsKey("code"));

  // Set after the session was made, so it has to take effect at the request. The empty value below
  // removes the variable again before the checks, so that a failed check does not leave the short
  // limit to later tests.
  ASSERT_EQ(::_putenv_s("WKRELAY_STALL_TIMEOUT_MS", "700"), 0);
  json post = json::object();
  post["postfields"] = "{}";
  json stalled = request("https://" + server_ + "/api/my_prints/v1/upload_target", post);
  ::_putenv_s("WKRELAY_STALL_TIMEOUT_MS", "");
  EXPECT_FALSE(stalled.containsKey("code")) << stalled.stringify();
  // The full text is needed: the whole-request limit above is checked by "time limit" alone, which
  // this message contains too.
  EXPECT_NE(stalled["error"].get<std::string>().find("no step within the time limit"),
            std::string::npos)
      << stalled.stringify();
  setScenario("{}");
}

}  // namespace
