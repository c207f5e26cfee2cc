// Jobs run through wkhost with the plug-in against the local cloud service over HTTPS. The same
// cases run against the Linux build, and, when NVP_JOB_WINE names wine64, against the Windows
// build's wkhost.exe (NVP_JOB_WKHOST) and wksf_nvp.dll (NVP_JOB_PLUGIN) in the Wine prefix around
// the test, whose current user's registry and Root store are set with WINTEST_TOOL.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "DevServerProcess.h"
#include "TempDir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The host the jobs run on.
struct Host {
  std::string wine;  // wine64; empty: the Linux build
  std::string wkhost = WKHOST_PATH;
  std::string plugin = WKSF_NVP;
  std::string tool;  // wintest_tool.exe
  bool underWine() const { return !wine.empty(); }
};

// Reads the environment once for the whole run. Without NVP_JOB_WINE, or with it empty, the
// built-in Linux paths hold; with it, the other three variables are required, and a gap aborts so
// that the Windows run cannot quietly test something else.
const Host& theHost() {
  static const Host host = [] {
    Host h;
    const char* wine = std::getenv("NVP_JOB_WINE");
    if (!wine || !*wine)
      return h;
    auto need = [](const char* name) {
      const char* value = std::getenv(name);
      if (!value || !*value) {
        std::fprintf(stderr, "NvpJobTest: NVP_JOB_WINE needs %s\n", name);
        std::abort();
      }
      return std::string(value);
    };
    h.wine = wine;
    h.wkhost = need("NVP_JOB_WKHOST");
    h.plugin = need("NVP_JOB_PLUGIN");
    h.tool = need("WINTEST_TOOL");
    return h;
  }();
  return host;
}

// Cases that need what only the Linux build has.
#define LINUX_ONLY(why)      \
  if (theHost().underWine()) \
  GTEST_SKIP() << "Linux only: " << why

// A path as the host's programs take it: Wine sees the Linux tree as drive Z:.
std::string hostPath(const fs::path& p) {
  if (!theHost().underWine())
    return p.string();
  // /tmp/a/job.json becomes Z:\tmp\a\job.json.
  std::string text = "Z:" + p.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// The shell shows balloons on Linux (a line on standard error without a bus); Wine's, without a
// display, refuses them.
bool shellAccepts() {
  return !theHost().underWine();
}

const char* const kKey = "SOFTWARE\\Corvana\\VELTRA\\Nubis";

// wintest_tool in the Wine prefix; its exit status.
int tool(std::vector<std::string> args) {
  test_support::ChildOptions options;
  options.argv = {theHost().wine, theHost().tool};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  const test_support::ChildResult r = test_support::runChild(options);
  // -1 stands for a tool that was killed or did not end by itself, so it cannot be mistaken for
  // "key absent", which is 1.
  return r.exited ? r.exitStatus : -1;
}

// status is -1 when the host did not exit by itself; summary is a discarded value when its output
// was no JSON, so tests check status first.
struct Result {
  int status = -1;
  json summary;
  std::string err;
};

// A name of the identifier form the plug-in gives its jobs.
std::string ident(int n) {
  char text[40];
  // ident(12) gives 00000002-0000-4000-8000-000000000012, 36 characters. The first group takes
  // only the last digit of n to keep its width; the last group keeps the names distinct.
  std::snprintf(text, sizeof text, "0000000%d-0000-4000-8000-%012d", n % 10, n);
  return text;
}

// A file that cannot be opened reads as empty, so a test that expects empty text must check
// separately that the file exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class NvpJobTest : public ::testing::Test {
 protected:
  // Gives each test its own service, folder, credentials and a job of 100003 bytes. Under Wine the
  // CA must be in the Root store before any host runs.
  void SetUp() override {
    devserver_testing::DevServerOptions options;
    // Wine checks a certificate by the host's name only, not by an IP address.
    if (theHost().underWine())
      options.publicHost = "localhost";
    server_ = devserver_testing::DevServerProcess::start(options);
    ASSERT_TRUE(server_);
    if (theHost().underWine()) {
      ASSERT_EQ(tool({"trust-ca", server_->caFile()}), 0);
    }
    fs::create_directories(dir_ / "certs");
    // The folder the "weavekit.thirdparty.path" setting points to, with the service's CA as its
    // certificate file.
    fs::copy_file(server_->caFile(), dir_ / "certs" / "cacert.pem");
    storeCredentials("tok-secret-1", server_->server());
    std::ofstream(dir_ / "job.bin", std::ios::binary) << std::string(100000, 'j') << "end";
  }
  void TearDown() override { server_.reset(); }

  // On Linux a registry key is a folder under the configuration directory, and each value is a
  // file in it.
  fs::path keyFolder() const {
    return dir_ / "config/wkit/registry/HKCU/SOFTWARE/Corvana/VELTRA/Nubis";
  }
  // An ASSERT_ in a helper leaves only the helper: a failed store is reported, but the calling
  // test runs on.
  void storeCredentials(const std::string& token, const std::string& server) {
    if (theHost().underWine()) {
      ASSERT_EQ(tool({"set-credentials", kKey, token, server}), 0);
      return;
    }
    fs::create_directories(keyFolder());
    std::ofstream(keyFolder() / "token") << token;
    std::ofstream(keyFolder() / "server") << server;
  }
  bool credentialsKeyExists() const {
    return theHost().underWine() ? tool({"key-exists", kKey}) == 0 : fs::exists(keyFolder());
  }
  fs::path destination() const { return dir_ / "dest"; }

  // A job with one writer that uploads and, lacking NvpPrint, does not print. The given settings
  // replace defaults of the same name; to drop a default, a test erases it from the result.
  // "job.bin" is relative and so found beside the description.
  json job(json settings = json::object()) const {
    json base = {{"NvpUpload", "True"},
                 {"NvpPublicName", "Nubis"},
                 {"NvpDestination", "%NVP_TEST_DIR%/dest"},
                 {"weavekit.thirdparty.path", hostPath(dir_ / "certs")},
                 {"JobName", "Report"}};
    base.update(settings);
    return {{"settings", base},
            {"subfilters",
             json::array({{{"name", "pdfwriter"}, {"writer", true}, {"input", "job.bin"}}})}};
  }

  // wkhost running the job description in jobFile (in the test's folder) through the plug-in.
  test_support::ChildOptions host(const std::string& jobFile) const {
    test_support::ChildOptions options;
    const Host& h = theHost();
    options.argv = {h.wkhost, "--plugin", h.plugin, "--job", hostPath(dir_ / jobFile)};
    // Wine goes in front of the host's own program; run() puts a wrapper in front of both.
    if (h.underWine())
      options.argv.insert(options.argv.begin(), h.wine);
    options.env = {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                   {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                   {"CURL_CA_BUNDLE", server_->caFile()},
                   {"NVP_TEST_DIR", hostPath(dir_)}};
    return options;
  }

  // env: further variables for the host; wrap: a program and its arguments that run the host
  // (a resource limit).
  Result run(const json& description, const std::map<std::string, std::string>& env = {},
             const std::vector<std::string>& wrap = {}) {
    std::ofstream(dir_ / "job.json") << description.dump();
    test_support::ChildOptions options = host("job.json");
    for (const auto& [name, value] : env)
      options.env[name] = value;
    options.argv.insert(options.argv.begin(), wrap.begin(), wrap.end());
    // A host that would wait without end is killed, so that such a fault fails the test.
    const test_support::ChildResult child = test_support::runChild(options);
    // Checked on every run, whatever the test is about: no output of the host may show the token.
    EXPECT_EQ((child.out + child.err).find("tok-secret-1"), std::string::npos)
        << "the token reached the host's output";
    Result r;
    r.status = child.exited ? child.exitStatus : -1;
    r.err = child.err;
    r.summary = json::parse(child.out, nullptr, false);
    return r;
  }

  // The file names asked for at the upload target, in order.
  std::vector<std::string> uploadedNames() const {
    std::vector<std::string> names;
    for (const json& r : server_->requests())
      if (r.value("path", "") == "/api/my_prints/v1/upload_target")
        names.push_back(json::parse(r.value("body", "{}"))["file_name"]);
    return names;
  }
  std::vector<std::string> destinationFiles() const {
    std::vector<std::string> names;
    if (!fs::exists(destination()))
      return names;
    // Hidden files are the plug-in's own claims and files being written.
    for (const auto& e : fs::directory_iterator(destination()))
      if (e.path().filename().string().front() != '.')
        names.push_back(e.path().filename().string());
    // Sorted, so the files of one waiting job come as .log, .pdf, .txt, and tests can pick them by
    // index.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The order of these members matters: dir_ is initialised from tmp_, and the folder outlives the
  // server, since members are destroyed in reverse order.
  test_support::TempDir tmp_{"nvp-job-test"};
  const fs::path dir_ = tmp_.path();
  std::unique_ptr<devserver_testing::DevServerProcess> server_;
};

// The hash of exactly the bytes SetUp() writes to job.bin; change the two together.
const std::string kJobSha =
    devserver_testing::DevServerProcess::sha256Hex(std::string(100000, 'j') + "end");

}  // namespace

TEST_F(NvpJobTest, PrintedAndUploaded) {
  json description = job({{"NvpPrint", "True"},
                          {"NvpPrintJobSettings", "True"},
                          {"weavekit.printer.name", "P"},
                          {"Duplex", "On"},
                          {"Tray", "2"}});
  // "Unset" is listed as a key but has no value in the job, so it must be absent from the uploaded
  // settings. Tray belongs to the device group and goes to the -device file, leaving Duplex alone
  // in the other.
  description["driverData"] = {{"printer", "P"},
                               {"keys", {"Duplex", "Tray", "Unset"}},
                               {"groups", {{"devicesettings", {"Tray"}}}}};
  Result r = run(description);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.summary["active"], true);
  EXPECT_EQ(r.summary["writers"][0]["sha256"], kJobSha) << "the printer still gets the job";
  EXPECT_EQ(r.summary["jobSettings"]["UserName2"], "user@example.test");
  EXPECT_EQ(r.summary["balloons"], json::array());
  EXPECT_EQ(uploadedNames(),
            (std::vector<std::string>{"Report.pdf", "Report.json", "Report-device.json"}));
  for (const json& request : server_->requests()) {
    const std::string path = request.value("path", "");
    SCOPED_TRACE(path);
    const json headers = request.value("headers", json::object());
    // Requests that carry the file itself must go without the authorization header.
    if (path.rfind("/upload/", 0) == 0) {
      EXPECT_FALSE(headers.contains("authorization")) << "the token goes to the service only";
    } else if (path == "/api/my_prints/v1/upload_target") {
      const std::string version = headers.value("x-vaporprint-client-version", "");
      // Wine answers GetVersionExW as Windows 7 SP1 does.
      if (theHost().underWine())
        EXPECT_EQ(version, "windows-6.1.7601");
      else
        EXPECT_EQ(version.rfind("windows-", 0), 0u) << version;
    }
  }
  std::vector<std::string> bodies;
  for (const auto& e : fs::directory_iterator(server_->uploadDir()))
    bodies.push_back(readFile(e.path()));
  // The stored files are told apart by content, not name. The job begins with 'j', which sorts
  // before '{', and {"Duplex" sorts before {"Tray".
  std::sort(bodies.begin(), bodies.end());
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(devserver_testing::DevServerProcess::sha256Hex(bodies[0]), kJobSha);
  EXPECT_EQ(bodies[1], R"({"Duplex":"On"})");
  EXPECT_EQ(bodies[2], R"({"Tray":"2"})");
  EXPECT_EQ(destinationFiles(), std::vector<std::string>{});
  EXPECT_EQ(r.err.find("tok-secret-1"), std::string::npos);
}

// Covers the switches that keep the plug-in out of a job. A null in the table means the setting is
// erased, which differs from setting it to an empty text, as the last case does for the
// destination.
TEST_F(NvpJobTest, SubfilterTakesPartOnlyWhenAsked) {
  struct Case {
    json settings;
    bool active;
  } cases[] = {
      {{{"NvpUpload", "false"}}, false},
      {{{"NvpUpload", nullptr}}, false},
      {{{"AddJobToQueue", "True"}}, false},
      {{{"AddJobToQueue", "True"}, {"PrintJobBuildQueue", "True"}}, true},
      {{{"NvpDestination", ""}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    // The server and its request list live through all the cases, so each one starts from an empty
    // list.
    server_->clearRequests();
    json description = job();
    for (const auto& [k, v] : c.settings.items()) {
      if (v.is_null())
        description["settings"].erase(k);
      else
        description["settings"][k] = v;
    }
    Result r = run(description);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.summary["active"], c.active);
    EXPECT_EQ(uploadedNames().size(), c.active ? 1u : 0u);
    // Without NvpPrint an active subfilter takes the job from the printer.
    EXPECT_EQ(r.summary["writers"][0]["size"], c.active ? 0 : 100003);
  }
}

TEST_F(NvpJobTest, AFailedJobWaitsAndIsUploadedOnceAtTheEndOfTheNext) {
  // Only the request for an upload target fails; the user information still answers as usual.
  server_->setScenario({{"upload_target", {{"status", 500}, {"json", {{"error", "down"}}}}}});
  Result first = run(job());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(
      first.summary["balloons"],
      json::array({{{"message", "Failed to upload. Please contact your network administrator"},
                    {"title", "VaporPrint"},
                    {"accepted", shellAccepts()}}}));
  std::vector<std::string> waiting = destinationFiles();
  ASSERT_EQ(waiting.size(), 3u);  // .log, .pdf, .txt
  // The three files share one identifier as their stem, and the .txt marker holds the job's name.
  std::string id = fs::path(waiting[0]).stem().string();
  EXPECT_EQ(readFile(destination() / (id + ".txt")), "Report");
  EXPECT_NE(readFile(destination() / (id + ".log"))
                .find("get upload uri failed with response: {\"code\":500"),
            std::string::npos);

  // An empty scenario brings back the server's normal answers.
  server_->setScenario(json::object());
  server_->clearRequests();
  Result second = run(job({{"JobName", "Next"}}));
  ASSERT_EQ(second.status, 0) << second.err;
  // The new job goes first and the waiting one follows; the empty folder afterwards shows that the
  // marker and the log went with it.
  EXPECT_EQ(uploadedNames(), (std::vector<std::string>{"Next.pdf", "Report.pdf"}));
  EXPECT_EQ(destinationFiles(), std::vector<std::string>{});
}

TEST_F(NvpJobTest, ARejectedTokenDeletesTheCredentialsKey) {
  // The token may be refused at either request, and both must lead to the same end: the key
  // deleted, the user told and the reason logged.
  for (const char* step : {"upload_target", "upload"}) {
    SCOPED_TRACE(step);
    fs::remove_all(destination());
    // The previous round deleted the key, so it has to be stored again.
    storeCredentials("tok-secret-1", server_->server());
    ASSERT_TRUE(credentialsKeyExists());
    server_->setScenario({{step, {{"status", 401}, {"json", {{"error", "bad token"}}}}}});
    Result r = run(job());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.summary["balloons"][0]["message"],
              "User token was invalid. Please re-authenticate");
    EXPECT_FALSE(credentialsKeyExists());
    // Gathered over all files, since the log's name contains an identifier the test does not know.
    // Each file is also searched for the token.
    bool logged = false;
    for (const std::string& name : destinationFiles()) {
      const std::string text = readFile(destination() / name);
      EXPECT_EQ(text.find("tok-secret-1"), std::string::npos) << name;
      logged |= fs::path(name).extension() == ".log" &&
                text.find("user token was invalid") != std::string::npos;
    }
    EXPECT_TRUE(logged) << "the job's log tells why";
    EXPECT_EQ(r.err.find("tok-secret-1"), std::string::npos);
  }
}

// A status of the success class is not enough: each request has its own required one, and the
// table swaps them, 200 for the target and 201 for the upload.
TEST_F(NvpJobTest, StatusesOtherThanTheRequiredOnesFail) {
  // The upload target must answer 201 and the upload 200; the other success leaves the job waiting.
  const char* const cases[] = {
      R"({"upload_target": {"status": 200, "json": {"data": {"type": "url", "method": "PUT",
                                                             "url": "{upload_url}"}}}})",
      R"({"upload": {"status": 201}})",
  };
  for (const char* text : cases) {
    const json scenario = json::parse(text);
    SCOPED_TRACE(scenario.dump());
    fs::remove_all(destination());
    server_->setScenario(scenario);
    Result r = run(job());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.summary["balloons"].size(), 1u);
    EXPECT_EQ(r.summary["balloons"][0]["message"],
              "Failed to upload. Please contact your network administrator");
    std::vector<std::string> files = destinationFiles();
    ASSERT_EQ(files.size(), 3u) << "the job waits: .log, .pdf, .txt";
    // Index 2 is the .txt marker in the sorted list.
    EXPECT_EQ(readFile(destination() / files[2]), "Report");
    // Unlike a 401, these failures must leave the credentials alone.
    EXPECT_TRUE(credentialsKeyExists());
  }
}

// With nothing to sign in with, the job is kept silently: no balloon, no request and no log, just
// the .pdf and its .txt marker.
TEST_F(NvpJobTest, AnEmptyTokenMakesNoRequestAndTheJobWaits) {
  storeCredentials("", server_->server());
  Result r = run(job());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.summary["balloons"], json::array());
  EXPECT_TRUE(uploadedNames().empty());
  std::vector<std::string> files = destinationFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(fs::path(files[1]).extension(), ".txt");
}

// Created groups are requested by name. Writers of the first two are captured and kept from the
// printer even though NvpPrint is on, while a group of any other name prints as usual and is not
// uploaded.
TEST_F(NvpJobTest, CreatedWritersOnlyCapture) {
  json description = job({{"NvpPrint", "True"}});
  description["created"] = {
      {{"name", "jobseparator.writer"}, {"writers", {{{"name", "sep"}, {"input", "job.bin"}}}}},
      {{"name", "numberedsetwriter"},
       {"writers",
        {{{"name", "set"}, {"input", "job.bin"}, {"settings", {{"SpecialJobName", "Set 1"}}}}}}},
      {{"name", "otherwriter"}, {"writers", {{{"name", "other"}, {"input", "job.bin"}}}}}};
  Result r = run(description);
  ASSERT_EQ(r.status, 0) << r.err;
  // The host's own writer comes first, then the three created ones in the order of the
  // description.
  ASSERT_EQ(r.summary["writers"].size(), 4u);
  EXPECT_EQ(r.summary["writers"][0]["size"], 100003);
  EXPECT_EQ(r.summary["writers"][1]["size"], 0) << "a created separator is not printed";
  EXPECT_EQ(r.summary["writers"][2]["size"], 0);
  EXPECT_EQ(r.summary["writers"][3]["size"], 100003) << "other created writers are left alone";
  std::vector<std::string> names = uploadedNames();
  std::sort(names.begin(), names.end());
  // The separator has no SpecialJobName, so its upload has an empty name before the extension; the
  // set's writer uses the one it was given.
  EXPECT_EQ(names, (std::vector<std::string>{".pdf", "Report.pdf", "Set 1.pdf"}));
}

// Fills the destination with waiting jobs in every state the marker can have, along with files
// that are none of the plug-in's business, then runs one good job and checks what was uploaded,
// removed or left.
TEST_F(NvpJobTest, WaitingJobsAreWorkedOffByTheirMarkers) {
  fs::create_directories(destination());
  auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(destination() / name, std::ios::binary) << bytes;
  };
  auto age = [&](const std::string& name, std::int64_t seconds) {
    fs::last_write_time(destination() / name,
                        fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
  };
  // A marker is the job's name, optionally followed by this character and a state: "Beta", the
  // separator, "ignore". The separator with nothing before it means a name that is really empty,
  // while a file of no bytes counts as torn.
  const std::string sep = "\x1e";
  struct Case {
    std::string marker;
    bool withPdf;
    const char* uploadedAs;  // nullptr: not uploaded
    bool stays;
  } cases[] = {
      {"Alpha", true, "Alpha.pdf", false},
      {"Beta" + sep + "ignore", true, nullptr, true},
      {"Gamma", false, nullptr, false},  // its .pdf is gone: "bad"
      {"", true, nullptr, false},        // a torn marker: "bad"
      {"Eps" + sep + "bad", true, nullptr, false},
      {sep, true, ".pdf", false},  // an empty name
      {sep + "ignore", true, nullptr, true},
      {std::string(64 * 1024, 'L'), true, nullptr, true},  // too large to read: left alone
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Row 0 gets identifier 1 and so on up to 8; the checks below rebuild the names the same way.
    std::string id = ident(static_cast<int>(i + 1));
    put(id + ".txt", cases[i].marker);
    put(id + ".json", "{}");
    if (cases[i].withPdf)
      put(id + ".pdf", "bytes " + std::to_string(i));
  }
  // An identifier in braces is accepted as a job name too.
  const std::string braced = "{" + ident(9) + "}";
  put(braced + ".txt", "Braced");
  put(braced + ".pdf", "braced");
  // A marker older than the folder's last change is read with what the folder listing shows of its
  // settings files; a younger one is looked up file by file. Both kinds are in the table.
  for (std::size_t i = 0; i < std::size(cases); i += 2) {
    const std::string id = ident(static_cast<int>(i + 1));
    for (const char* suffix : {".txt", ".json", ".pdf"})
      if (fs::exists(destination() / (id + suffix)))
        age(id + suffix, 120);
  }
  for (const char* suffix : {".txt", ".pdf"})
    age(braced + suffix, 120);
  // Files of the user's own: never read as jobs, never removed.
  const std::vector<std::string> foreign = {"notes.txt", "notes.json", "draft.txt", "draft.pdf"};
  for (const std::string& name : foreign)
    put(name, name == "draft.txt" ? "Draft" : "mine");
  // Files being written: removed only when old and nobody holds them.
  const std::string deadPart = "." + ident(20) + ".pdf.part";
  // Left at its fresh time on purpose, as the counterpart of deadPart; otherPart is old, but its
  // name is not an identifier.
  const std::string youngPart = "." + ident(21) + ".txt.part";
  const std::string otherPart = ".mine.part";
  for (const std::string& name : {deadPart, youngPart, otherPart})
    put(name, "partial");
  age(deadPart, 120);
  age(otherPart, 120);
  put("old.log", "x");
  put("recent.log", "x");
  // The host uses the real clock here, so both logs keep two minutes' distance from the one-day
  // limit. The exact edge has a test of its own.
  age("old.log", 86400 + 120);
  age("recent.log", 86400 - 120);

  Result r = run(job());
  ASSERT_EQ(r.status, 0) << r.err;
  // The job's own file first, then the waiting ones by file name: identifiers 1 and 6, and the
  // braced one last because '{' sorts after the digits. Age does not set the order, since 1 was
  // made old and 6 was not. The braced job has no .json, hence its single upload.
  EXPECT_EQ(uploadedNames(), (std::vector<std::string>{"Report.pdf", "Alpha.pdf", "Alpha.json",
                                                       ".pdf", ".json", "Braced.pdf"}));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    std::string id = ident(static_cast<int>(i + 1));
    EXPECT_EQ(fs::exists(destination() / (id + ".txt")), cases[i].stays);
    // A settings file shares its marker's fate: it is kept while the marker stays and removed with
    // it.
    EXPECT_EQ(fs::exists(destination() / (id + ".json")), cases[i].stays);
  }
  EXPECT_FALSE(fs::exists(destination() / (braced + ".pdf")));
  for (const std::string& name : foreign)
    EXPECT_TRUE(fs::exists(destination() / name)) << name;
  EXPECT_FALSE(fs::exists(destination() / deadPart));
  EXPECT_TRUE(fs::exists(destination() / youngPart));
  EXPECT_TRUE(fs::exists(destination() / otherPart));
  EXPECT_FALSE(fs::exists(destination() / "old.log"));
  EXPECT_TRUE(fs::exists(destination() / "recent.log"));
  // Identifier 8 is the last row, the marker of 64 KiB.
  std::string log = readFile(destination() / (ident(8) + ".log"));
  EXPECT_NE(log.find("waiting marker too large"), std::string::npos) << log;
}

// One refusal ends the working off, so a service that is down is not asked again for each waiting
// job. What was done before it stays done, and the rest must survive untouched.
TEST_F(NvpJobTest, AWaitingJobThatFailsStopsTheWorkingOffAndWaitsWithTheOnesAfterIt) {
  fs::create_directories(destination());
  const std::vector<std::string> names = {"First", "Second", "Third"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string id = ident(static_cast<int>(i + 1));
    std::ofstream(destination() / (id + ".pdf"), std::ios::binary) << "waiting " << names[i];
    std::ofstream(destination() / (id + ".txt"), std::ios::binary) << names[i];
  }
  // Fails only the request whose body holds the quoted name "Second.pdf"; the others are answered
  // normally.
  server_->setScenario({{"upload_target", {{"when_contains", "\"Second.pdf\""}, {"status", 500}}}});
  Result r = run(job());
  ASSERT_EQ(r.status, 0) << r.err;
  // Second.pdf is listed because it was asked for, though refused; Third.pdf was not even tried.
  EXPECT_EQ(uploadedNames(), (std::vector<std::string>{"Report.pdf", "First.pdf", "Second.pdf"}));
  for (const std::string& name : {ident(2), ident(3)}) {
    EXPECT_TRUE(fs::exists(destination() / (name + ".pdf"))) << name;
    EXPECT_TRUE(fs::exists(destination() / (name + ".txt"))) << name;
  }
  EXPECT_FALSE(fs::exists(destination() / (ident(1) + ".pdf")));
  EXPECT_FALSE(fs::exists(destination() / (ident(1) + ".txt")));
  EXPECT_EQ(readFile(destination() / (ident(2) + ".pdf")), "waiting Second");
  EXPECT_EQ(readFile(destination() / (ident(2) + ".txt")), "Second");

  server_->setScenario(json::object());
  server_->clearRequests();
  r = run(job({{"JobName", "Next"}}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(uploadedNames(), (std::vector<std::string>{"Next.pdf", "Second.pdf", "Third.pdf"}));
  // The upload folder keeps files from both runs, so a count of 1 for each content shows that
  // nothing was lost and First was not sent again.
  std::map<std::string, int> stored;
  for (const auto& e : fs::directory_iterator(server_->uploadDir()))
    ++stored[readFile(e.path())];
  for (const std::string& name : names)
    EXPECT_EQ(stored["waiting " + name], 1) << name;
  EXPECT_EQ(destinationFiles(), std::vector<std::string>{});
}

TEST_F(NvpJobTest, LogsOlderThanOneDayAreRemovedAtTheEndOfAnUploadedJob) {
  // The host's clock stands still at this second, so the ages below are exact.
  const std::int64_t now = ::time(nullptr);
  // The edge lies between the first two rows: 86400 seconds is kept and 86401 is removed. old.json
  // is ten days old and stays, because the rule is for logs only.
  struct Case {
    const char* name;
    std::int64_t age;
    bool stays;
  } cases[] = {
      {"a-second-more.log", 86401, false},
      {"exactly-a-day.log", 86400, true},
      {"recent.log", 60, true},
      {"old.json", 10 * 86400, true},
  };
  fs::create_directories(destination());
  for (const Case& c : cases) {
    fs::path file = destination() / c.name;
    std::ofstream(file) << "x";
    // Whole seconds with zero nanoseconds, so no fraction of a second can push the 86400 row over
    // the limit.
    timespec times[2] = {{now - c.age, 0}, {now - c.age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  const std::map<std::string, std::string> clock = {{"WKIT_UNIX_TIME", std::to_string(now)}};

  // The first run fails its upload, and the cleaning must not happen then.
  server_->setScenario({{"upload_target", {{"status", 500}}}});
  Result r = run(job(), clock);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const Case& c : cases)
    EXPECT_TRUE(fs::exists(destination() / c.name)) << c.name << " stays after a failed upload";

  server_->setScenario(json::object());
  r = run(job(), clock);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const Case& c : cases)
    EXPECT_EQ(fs::exists(destination() / c.name), c.stays) << c.name;
}

TEST_F(NvpJobTest, AJobWhoseProcessDiesDuringTheUploadIsUploadedOnceLater) {
  std::ofstream(dir_ / "first.bin", std::ios::binary) << "the first job";
  json first = job({{"JobName", "First"}});
  first["subfilters"][0]["input"] = "first.bin";
  std::ofstream(dir_ / "first.json") << first.dump();
  // Thirty seconds leave ample room: the loop below waits at most about ten for the upload to
  // begin, so the kill lands inside the delay.
  server_->setScenario({{"upload", {{"delay_ms", 30000}}}});
  std::optional<test_support::ChildProcess> dying =
      test_support::ChildProcess::spawn(host("first.json"));
  ASSERT_TRUE(dying);
  // Wait until the upload has begun, then kill the host mid-upload.
  for (int i = 0; i < 200 && uploadedNames().empty(); ++i)
    ::usleep(50000);
  ::usleep(300000);
  // SIGKILL cannot be handled, so whatever is on disk afterwards was put there before the upload
  // began.
  ASSERT_EQ(::kill(dying->pid(), SIGKILL), 0);
  ASSERT_TRUE(dying->wait(std::chrono::seconds(10)));

  std::vector<std::string> left = destinationFiles();
  // The .pdf and the .txt; there is no log, as nothing had failed yet.
  ASSERT_EQ(left.size(), 2u) << "the job waits with its marker";
  EXPECT_EQ(fs::path(left[1]).extension(), ".txt");

  server_->setScenario(json::object());
  server_->clearRequests();
  Result r = run(job());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(uploadedNames(), (std::vector<std::string>{"Report.pdf", "First.pdf"}));
  int stored = 0;
  // Counted by content, since the same name could also stand for a second copy. The broken upload
  // must not have left one.
  for (const auto& e : fs::directory_iterator(server_->uploadDir()))
    stored += readFile(e.path()) == "the first job";
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(destinationFiles(), std::vector<std::string>{});
}

// Two hosts share one folder of twenty waiting jobs and must divide them without sending any twice
// or leaving any behind.
TEST_F(NvpJobTest, TwoHostsEndingAtOnceUploadEachWaitingJobOnce) {
  fs::create_directories(destination());
  for (int i = 0; i < 20; ++i) {
    // Numbers 100 to 119 repeat their first group, 100 and 110 for example, but differ in the last
    // one.
    std::string id = ident(100 + i);
    std::ofstream(destination() / (id + ".pdf")) << "waiting " << i;
    std::ofstream(destination() / (id + ".txt")) << "Waiting" << i;
  }
  std::ofstream(dir_ / "job.json") << job().dump();
  std::optional<test_support::ChildProcess> hosts[2];
  // Both are started before either is waited for, so their ends can overlap. They read the same
  // description, which is why Report.pdf is expected twice.
  for (auto& h : hosts) {
    h = test_support::ChildProcess::spawn(host("job.json"));
    ASSERT_TRUE(h);
  }
  for (auto& h : hosts) {
    const std::optional<test_support::ChildResult> r = h->wait(std::chrono::seconds(180));
    ASSERT_TRUE(r && r->exited);
    EXPECT_EQ(r->exitStatus, 0) << r->err;
  }
  std::map<std::string, int> counts;
  // A request is counted even if its upload were to fail, so a count of 1 also rules out a second
  // attempt.
  for (const std::string& name : uploadedNames())
    ++counts[name];
  EXPECT_EQ(counts["Report.pdf"], 2);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(counts["Waiting" + std::to_string(i) + ".pdf"], 1) << i;
  EXPECT_EQ(destinationFiles(), std::vector<std::string>{});
}

// The plug-in can only capture from writers. With none it still counts as active, but must make
// neither an upload nor a file.
TEST_F(NvpJobTest, AHostWithoutWritersLeavesTheSubfilterActiveCapturingNothing) {
  json description = job();
  description["subfilters"] = json::array({{{"name", "counter"}}});
  Result r = run(description);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.summary["active"], true);
  EXPECT_TRUE(uploadedNames().empty());
  EXPECT_EQ(destinationFiles(), std::vector<std::string>{});
}

TEST_F(NvpJobTest, AnAnswerNestedTooDeeplyIsAFailedAnswerNotACrash) {
  // 80 KB of nested arrays: converting it once overflowed the host's stack.
  const std::string deep = std::string(40000, '[') + std::string(40000, ']');
  const json asJson = {{"content_type", "application/json"}};
  json userInfo = asJson;
  // Well-formed JSON throughout: only the depth is unusual. The e-mail address stands before the
  // deep part, so a reader that kept what it had parsed so far would still find it.
  userInfo["body"] = R"({"data":{"email":"deep@example.test","x":)" + deep + "}}";
  json uploadTarget = asJson;
  // The required status, so the answer can fail only because of its body.
  uploadTarget["status"] = 201;
  uploadTarget["body"] = R"({"data":{"type":"url","url":)" + deep + "}}";

  server_->setScenario({{"user_info", userInfo}});
  Result r = run(job());
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole answer is dropped, address included, and the job is uploaded without a user name.
  EXPECT_FALSE(r.summary["jobSettings"].contains("UserName2"));
  EXPECT_EQ(uploadedNames(), std::vector<std::string>{"Report.pdf"}) << "the job itself goes on";

  server_->setScenario({{"upload_target", uploadTarget}});
  server_->clearRequests();
  r = run(job());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.summary["balloons"][0]["message"],
            "Failed to upload. Please contact your network administrator");
  EXPECT_EQ(destinationFiles().size(), 3u) << "the job waits: .log, .pdf, .txt";
}

TEST_F(NvpJobTest, AHostKilledWhileAnotherUploadsHasItsJobSavedAlready) {
  // Every upload stalls for a while: the first host is in the middle of its own when the second
  // ends its job, and the second is killed soon after.
  server_->setScenario({{"upload", {{"delay_ms", 5000}}}});
  // Starts a host on its own input and description, named after the job, so that several can run
  // without overwriting each other's files. It does not wait for the host to end.
  auto start = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / (name + ".bin"), std::ios::binary) << bytes;
    json description = job({{"JobName", name}});
    description["subfilters"][0]["input"] = name + ".bin";
    std::ofstream(dir_ / (name + ".json")) << description.dump();
    return test_support::ChildProcess::spawn(host(name + ".json"));
  };
  std::optional<test_support::ChildProcess> first = start("First", "the first job");
  ASSERT_TRUE(first);
  auto uploading = [&] {
    std::vector<std::string> names = uploadedNames();
    return std::find(names.begin(), names.end(), "First.pdf") != names.end();
  };
  // The second host must start only once the first has asked for its target; otherwise the two
  // would not overlap.
  ASSERT_TRUE(test_support::waitUntil(uploading, std::chrono::seconds(30)));
  std::optional<test_support::ChildProcess> second = start("Second", "the second job");
  ASSERT_TRUE(second);
  // Killed once its job waits in the folder, or after a few seconds: the first host's upload
  // is still running then.
  auto secondWaits = [&] {
    if (fs::exists(destination()))
      for (const auto& e : fs::directory_iterator(destination()))
        if (e.path().extension() == ".txt" && readFile(e.path()) == "Second")
          return true;
    return false;
  };
  // The result is not checked: if the marker does not show up in time, the second host is killed
  // all the same, and the count at the end decides.
  test_support::waitUntil(secondWaits, std::chrono::seconds(theHost().underWine() ? 10 : 3));
  second->signal(SIGKILL);
  ASSERT_TRUE(second->wait(std::chrono::seconds(10)));
  const std::optional<test_support::ChildResult> firstEnd = first->wait(std::chrono::seconds(60));
  ASSERT_TRUE(firstEnd && firstEnd->exited);

  server_->setScenario(json::object());
  // A third job, run with normal answers, works off whatever the killed host left waiting.
  Result r = run(job({{"JobName", "Third"}}));
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, int> stored;
  for (const auto& e : fs::directory_iterator(server_->uploadDir()))
    ++stored[readFile(e.path())];
  EXPECT_EQ(stored["the first job"], 1);
  // Killed mid-upload, its job may have reached the service already; it must never be lost.
  EXPECT_GE(stored["the second job"], 1) << "the killed host's job was lost";
  EXPECT_EQ(destinationFiles(), std::vector<std::string>{});
}

// Each case holds up one stage of the exchange. The host must give up by itself, finish with
// status 0 and either upload the job or keep it.
TEST_F(NvpJobTest, SlowSilentAndEndlessServersEndInAFailedAnswer) {
  // A plain TCP listener that never answers: the handshake never ends.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one, which getsockname() then reports.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nobody accepts, yet the system completes connections from the backlog, so the client does
  // connect and then waits for a TLS answer.
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string silentServer = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  const std::map<std::string, std::string> shortLimits = {{"WKRELAY_CONNECT_TIMEOUT_MS", "1000"},
                                                          {"WKRELAY_STALL_TIMEOUT_MS", "1000"}};
  struct Case {
    const char* what;
    json scenario;
    bool silentServer;
    bool userKnown;
    bool uploaded;
  } cases[] = {
      // The user information waits at most a few seconds; the job goes on without it.
      {"slow user information", {{"user_info", {{"delay_ms", 60000}}}}, false, false, true},
      {"endless user information", {{"user_info", {{"endless", true}}}}, false, false, true},
      {"stalled upload target", {{"upload_target", {{"delay_ms", 600000}}}}, false, true, false},
      {"endless upload target", {{"upload_target", {{"endless", true}}}}, false, true, false},
      {"server that never answers", json::object(), true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(destination());
    server_->setScenario(c.scenario);
    server_->clearRequests();
    // The silent listener is reached by pointing the stored server value at it; the scenario
    // server is then not contacted.
    storeCredentials("tok-secret-1", c.silentServer ? silentServer : server_->server());
    const auto started = std::chrono::steady_clock::now();
    Result r = run(job(), shortLimits);
    // Measured around the whole run. 40 seconds is generous for limits of one second each, yet
    // shorter than the 60 and 600 second delays, so a host that waited them out would fail.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(seconds, 40) << "the host waited for the server";
    // The user name is known where only the upload target misbehaves, because the user information
    // is answered normally there.
    EXPECT_EQ(r.summary["jobSettings"].contains("UserName2"), c.userKnown);
    if (c.uploaded) {
      EXPECT_EQ(uploadedNames(), std::vector<std::string>{"Report.pdf"});
      EXPECT_EQ(destinationFiles(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(r.summary["balloons"][0]["message"],
                "Failed to upload. Please contact your network administrator");
      std::vector<std::string> files = destinationFiles();
      ASSERT_EQ(files.size(), 3u) << "the job waits: .log, .pdf, .txt";
      EXPECT_EQ(fs::path(files[2]).extension(), ".txt");
    }
  }
  ::close(silent);
}

TEST_F(NvpJobTest, ACaptureThatCannotGrowIsNeverUploadedShortened) {
  LINUX_ONLY("limits the host's address space and file size with prlimit");
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow memory does not fit a limit on address space";
#endif
  // The store cannot hold the job within the memory limit, or holds it elsewhere, or its file may
  // not grow to the whole job: either way the service gets the whole job or none of it, and a job
  // that was cut tells the user.
  const std::size_t size = 256u << 20;
  {
    std::ofstream big(dir_ / "big.bin", std::ios::binary);
    std::string block(1 << 20, 'b');
    for (std::size_t i = 0; i < size >> 20; ++i)
      big << block;
  }
  const std::string bigSha = [&] {
    std::string block(1 << 20, 'b'), all;
    all.reserve(size);
    for (std::size_t i = 0; i < size >> 20; ++i)
      all += block;
    return devserver_testing::DevServerProcess::sha256Hex(all);
  }();
  json description = job({{"NvpPrint", "True"}});
  description["subfilters"][0]["input"] = "big.bin";
  // 400 MiB of address space: more than the job itself, but not enough for two copies of it beside
  // the program.
  const std::vector<std::string> memoryLimit = {"/usr/bin/prlimit", "--as=419430400", "--"};
  // A write past the limit fails instead of ending the host; the summary goes out through a pipe.
  const std::vector<std::string> fileSizeLimit = {
      "/bin/bash", "-c",
      "set -o pipefail; trap '' XFSZ; /usr/bin/prlimit --fsize=" +
          std::to_string(size - 512 * 1024) + " -- \"$@\" | cat",
      "bash"};
  // mayBeUploaded permits an upload without demanding one. Where it is false, the limits leave no
  // place for the whole job, so an upload would have to be a cut one.
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::vector<std::string> limit;
    bool mayBeUploaded;
  } cases[] = {
      {"a temporary folder for what does not fit", {}, memoryLimit, true},
      {"no temporary folder: all in memory",
       {{"TMPDIR", (dir_ / "missing").string()}},
       memoryLimit,
       false},
      {"files may not hold the job's last bytes", {}, fileSizeLimit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(destination());
    // Emptied for each case, so whatever is found afterwards came from this run.
    for (const auto& e : fs::directory_iterator(server_->uploadDir()))
      fs::remove(e.path());
    // The limit is a command put in front of the host's. For the bash form, the word "bash"
    // becomes $0 and the host's command "$@"; the ignored signal is inherited by the host, and
    // pipefail passes on the host's status instead of cat's.
    Result r = run(description, c.env, c.limit);
    ASSERT_EQ(r.status, 0) << r.err;
    // The printer's copy does not depend on the capture and must be complete in every case.
    EXPECT_EQ(r.summary["writers"][0]["size"], size) << "the printer gets the whole job";
    std::vector<std::string> stored;
    for (const auto& e : fs::directory_iterator(server_->uploadDir()))
      stored.push_back(devserver_testing::DevServerProcess::sha256Hex(readFile(e.path())));
    // Two outcomes are allowed: nothing stored, with a balloon and a log, or the whole job stored
    // without a word.
    if (stored.empty()) {
      EXPECT_EQ(r.summary["balloons"][0]["message"], "Failed to save print job");
      EXPECT_EQ(destinationFiles().size(), 1u) << "only the log";
    } else {
      EXPECT_TRUE(c.mayBeUploaded);
      EXPECT_EQ(stored, std::vector<std::string>{bigSha}) << "a shortened job was uploaded";
      EXPECT_EQ(r.summary["balloons"], json::array());
    }
  }
}

// The second row has no job name. Its marker must be the lone separator, because an empty file
// would count as torn and the job would be thrown away instead of uploaded.
TEST_F(NvpJobTest, AFailedJobWaitsUnderItsNameEvenAnEmptyOne) {
  struct Case {
    json jobName;  // null: the job has no "JobName"
    std::string marker;
    std::string remote;
  } cases[] = {{"Report", "Report", "Report"}, {nullptr, "\x1e", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jobName.dump());
    fs::remove_all(destination());
    server_->setScenario({{"upload_target", {{"status", 500}}}});
    json description = job({{"NvpPrintJobSettings", "True"},
                            {"weavekit.printer.name", "P"},
                            {"Duplex", "On"},
                            {"Tray", "2"}});
    description["driverData"] = {
        {"printer", "P"}, {"keys", {"Duplex", "Tray"}}, {"groups", {{"devicesettings", {"Tray"}}}}};
    if (c.jobName.is_null())
      description["settings"].erase("JobName");
    else
      description["settings"]["JobName"] = c.jobName;
    Result first = run(description);
    ASSERT_EQ(first.status, 0) << first.err;
    std::vector<std::string> files = destinationFiles();
    ASSERT_EQ(files.size(), 5u);  // .log, .pdf, .txt, .json, -device.json
    // '-' sorts before '.', so the first file is the one ending in -device.json and its stem is
    // longer than the identifier. The first 36 characters are the identifier.
    std::string id = fs::path(files[0]).stem().string().substr(0, 36);
    EXPECT_EQ(readFile(destination() / (id + ".txt")), c.marker);
    // Files only their owner may read: Windows has no such modes, the folder's rights hold there.
    for (const char* suffix : {".pdf", ".txt", ".json", "-device.json"}) {
      if (theHost().underWine())
        break;
      struct stat st {};
      ASSERT_EQ(::stat((destination() / (id + suffix)).c_str(), &st), 0) << suffix;
      // Read and write for the owner, nothing for group or others.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }

    server_->setScenario(json::object());
    server_->clearRequests();
    // This job sets no NvpPrintJobSettings, so the .json files uploaded in this run can only be
    // those of the waiting job, sent under its old name.
    Result second = run(job({{"JobName", "Next"}}));
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(uploadedNames(),
              (std::vector<std::string>{"Next.pdf", c.remote + ".pdf", c.remote + ".json",
                                        c.remote + "-device.json"}));
    EXPECT_EQ(destinationFiles(), std::vector<std::string>{});
  }
}

TEST_F(NvpJobTest, AJobWhoseMarkerCannotBeWrittenIsNotLeftBehind) {
  const std::string id = ident(7);
  // Something in the marker's place: it cannot be written, as on a full disk.
  fs::create_directories(destination() / (id + ".txt"));
  // A file inside keeps the folder from being removed by a plain delete, so the marker's place
  // stays taken.
  std::ofstream(destination() / (id + ".txt") / "x") << "x";
  server_->setScenario({{"upload_target", {{"status", 500}}}});
  // Fixes the identifier the plug-in will use, so the obstacle already stands at the right name.
  Result r = run(job(), {{"WKIT_UNIQUE_IDENTIFIERS", id}});
  ASSERT_EQ(r.status, 0) << r.err;
  // Two things went wrong, so two balloons are expected; the second tells that the job could not
  // be kept.
  ASSERT_EQ(r.summary["balloons"].size(), 2u);
  EXPECT_EQ(r.summary["balloons"][1]["message"], "Failed to save print job");
  // Without a marker a .pdf would not be picked up by any later job, so it must be removed at
  // once.
  EXPECT_FALSE(fs::exists(destination() / (id + ".pdf"))) << "a job without its marker";
  std::string log = readFile(destination() / (id + ".log"));
  EXPECT_NE(log.find("waiting marker was not written"), std::string::npos) << log;
}

TEST_F(NvpJobTest, AFailedSettingsUploadKeepsTheJobsLog) {
  json description =
      job({{"NvpPrintJobSettings", "True"}, {"weavekit.printer.name", "P"}, {"Duplex", "On"}});
  description["driverData"] = {{"printer", "P"}, {"keys", {"Duplex"}}};
  // Only the request for Report.json is refused; the job's own upload succeeds.
  server_->setScenario(
      {{"upload_target", {{"when_contains", "\"Report.json\""}, {"status", 500}}}});
  Result r = run(description);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(uploadedNames(), (std::vector<std::string>{"Report.pdf", "Report.json"}));
  std::vector<std::string> files = destinationFiles();
  // Because the job itself arrived, it does not wait for a second try; the log is all that records
  // the lost settings.
  ASSERT_EQ(files.size(), 1u) << "the job's files go, its log stays";
  EXPECT_EQ(fs::path(files[0]).extension(), ".log");
  EXPECT_NE(readFile(destination() / files[0]).find("settings upload failed"), std::string::npos);
}

TEST_F(NvpJobTest, ASettingsFileWhoseWriteFailsIsNotUploaded) {
  LINUX_ONLY("limits the host's file size with prlimit");
  // Files may not grow past 8 KiB: the job and the device settings fit, the job settings do not.
  std::ofstream(dir_ / "small.bin", std::ios::binary) << "a small job";
  // Comment alone is 20000 characters, so the job settings cannot fit in 8192 bytes. Tray goes to
  // the separate device file, which stays tiny.
  json description = job({{"NvpPrintJobSettings", "True"},
                          {"weavekit.printer.name", "P"},
                          {"Comment", std::string(20000, 'c')},
                          {"Tray", "2"}});
  description["subfilters"][0]["input"] = "small.bin";
  description["driverData"] = {
      {"printer", "P"}, {"keys", {"Comment", "Tray"}}, {"groups", {{"devicesettings", {"Tray"}}}}};
  // A write past the limit fails instead of ending the host; the summary, larger than the limit,
  // goes out through a pipe.
  Result r =
      run(description, {},
          {"/bin/bash", "-c",
           "set -o pipefail; trap '' XFSZ; /usr/bin/prlimit --fsize=8192 -- \"$@\" | cat", "bash"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Report.json is left out altogether, not sent cut off at the limit, and the file after it still
  // goes.
  EXPECT_EQ(uploadedNames(), (std::vector<std::string>{"Report.pdf", "Report-device.json"}));
  EXPECT_EQ(destinationFiles(), std::vector<std::string>{});
}

// Values with stray line ends, and a destination with a backslash, must work like the plain ones:
// user known, job uploaded, nothing left waiting.
TEST_F(NvpJobTest, SettingsWrittenAsUsersWriteThemStillReachTheService) {
  struct Case {
    const char* what;
    std::string token;
    std::string server;
    std::string destination;
    // Line ends come from an editor writing the stand-in registry's files; Windows' registry
    // hands a REG_SZ back exactly as it was stored.
    bool linuxOnly;
  } cases[] = {
      {"values stored with a line end", "tok-secret-1\n", server_->server() + " \r\n",
       "%NVP_TEST_DIR%/dest", true},
      {"a backslash in the folder", "tok-secret-1", server_->server(), "%NVP_TEST_DIR%\\dest",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.linuxOnly && theHost().underWine())
      continue;
    server_->clearRequests();
    storeCredentials(c.token, c.server);
    Result r = run(job({{"NvpDestination", c.destination}}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.summary["balloons"], json::array());
    EXPECT_EQ(r.summary["jobSettings"]["UserName2"], "user@example.test");
    EXPECT_EQ(uploadedNames(), std::vector<std::string>{"Report.pdf"});
    // The backslash has to act as a separator on Linux too, so that the folder is the usual dest.
    EXPECT_TRUE(fs::is_directory(destination()));
    EXPECT_EQ(destinationFiles(), std::vector<std::string>{});
    // Taken literally, the backslash would have made an entry with that character in its name,
    // here in the test's folder.
    for (const auto& e : fs::directory_iterator(dir_))
      EXPECT_EQ(e.path().filename().string().find('\\'), std::string::npos) << e.path();
  }
}
