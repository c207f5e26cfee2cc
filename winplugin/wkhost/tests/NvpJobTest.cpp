// Jobs run through wkhost with the plug-in against the local cloud service over HTTPS.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "ChildProcess.h"
#include "DevServerProcess.h"
#include "TempDir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Result {
  int status = -1;
  json summary;
  std::string err;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class NvpJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = devserver_testing::DevServerProcess::start();
    ASSERT_TRUE(server_);
    fs::create_directories(dir_ / "certs");
    fs::copy_file(server_->caFile(), dir_ / "certs" / "cacert.pem");
    storeCredentials("tok-secret-1", server_->server());
    std::ofstream(dir_ / "job.bin", std::ios::binary) << std::string(100000, 'j') << "end";
  }
  void TearDown() override { server_.reset(); }

  fs::path keyFolder() const {
    return dir_ / "config/wkit/registry/HKCU/SOFTWARE/Corvana/VELTRA/Nubis";
  }
  void storeCredentials(const std::string& token, const std::string& server) {
    fs::create_directories(keyFolder());
    std::ofstream(keyFolder() / "token") << token;
    std::ofstream(keyFolder() / "server") << server;
  }
  fs::path destination() const { return dir_ / "dest"; }

  json job(json settings = json::object()) const {
    json base = {{"NvpUpload", "True"},
                 {"NvpPublicName", "Nubis"},
                 {"NvpDestination", "%NVP_TEST_DIR%/dest"},
                 {"weavekit.thirdparty.path", (dir_ / "certs").string()},
                 {"JobName", "Report"}};
    base.update(settings);
    return {{"settings", base},
            {"subfilters",
             json::array({{{"name", "pdfwriter"}, {"writer", true}, {"input", "job.bin"}}})}};
  }

  // wkhost running the job description in jobFile (in the test's folder) through the plug-in.
  test_support::ChildOptions host(const std::string& jobFile) const {
    test_support::ChildOptions options;
    options.argv = {WKHOST_PATH, "--plugin", WKSF_NVP, "--job", (dir_ / jobFile).string()};
    options.env = {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                   {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                   {"CURL_CA_BUNDLE", server_->caFile()},
                   {"NVP_TEST_DIR", dir_.string()}};
    return options;
  }

  // env: further variables for the host.
  Result run(const json& description, const std::map<std::string, std::string>& env = {}) {
    std::ofstream(dir_ / "job.json") << description.dump();
    test_support::ChildOptions options = host("job.json");
    for (const auto& [name, value] : env)
      options.env[name] = value;
    const test_support::ChildResult child = test_support::runChild(options);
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
    for (const auto& e : fs::directory_iterator(destination()))
      if (e.path().filename() != ".nvp.lock")
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test_support::TempDir tmp_{"nvp-job-test"};
  const fs::path dir_ = tmp_.path();
  std::unique_ptr<devserver_testing::DevServerProcess> server_;
};

const std::string kJobSha =
    devserver_testing::DevServerProcess::sha256Hex(std::string(100000, 'j') + "end");

}  // namespace

TEST_F(NvpJobTest, PrintedAndUploaded) {
  json description = job({{"NvpPrint", "True"},
                          {"NvpPrintJobSettings", "True"},
                          {"weavekit.printer.name", "P"},
                          {"Duplex", "On"},
                          {"Tray", "2"}});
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
  std::vector<std::string> bodies;
  for (const auto& e : fs::directory_iterator(server_->uploadDir()))
    bodies.push_back(readFile(e.path()));
  std::sort(bodies.begin(), bodies.end());
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(devserver_testing::DevServerProcess::sha256Hex(bodies[0]), kJobSha);
  EXPECT_EQ(bodies[1], R"({"Duplex":"On"})");
  EXPECT_EQ(bodies[2], R"({"Tray":"2"})");
  EXPECT_EQ(destinationFiles(), std::vector<std::string>{});
  EXPECT_EQ(r.err.find("tok-secret-1"), std::string::npos);
}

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
  server_->setScenario({{"upload_target", {{"status", 500}, {"json", {{"error", "down"}}}}}});
  Result first = run(job());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(
      first.summary["balloons"],
      json::parse(R"([{"message":"Failed to upload. Please contact your network administrator",
                             "title":"VaporPrint","accepted":true}])"));
  std::vector<std::string> waiting = destinationFiles();
  ASSERT_EQ(waiting.size(), 3u);  // .log, .pdf, .txt
  std::string id = fs::path(waiting[0]).stem().string();
  EXPECT_EQ(readFile(destination() / (id + ".txt")), "Report");
  EXPECT_NE(readFile(destination() / (id + ".log"))
                .find("get upload uri failed with response: {\"code\":500"),
            std::string::npos);

  server_->setScenario(json::object());
  server_->clearRequests();
  Result second = run(job({{"JobName", "Next"}}));
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(uploadedNames(), (std::vector<std::string>{"Next.pdf", "Report.pdf"}));
  EXPECT_EQ(destinationFiles(), std::vector<std::string>{});
}

TEST_F(NvpJobTest, ARejectedTokenDeletesTheCredentialsKey) {
  server_->setScenario({{"upload", {{"status", 401}}}});
  Result r = run(job());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.summary["balloons"][0]["message"], "User token was invalid. Please re-authenticate");
  EXPECT_FALSE(fs::exists(keyFolder()));
  for (const std::string& name : destinationFiles())
    EXPECT_EQ(readFile(destination() / name).find("tok-secret-1"), std::string::npos);
}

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
  ASSERT_EQ(r.summary["writers"].size(), 4u);
  EXPECT_EQ(r.summary["writers"][0]["size"], 100003);
  EXPECT_EQ(r.summary["writers"][1]["size"], 0) << "a created separator is not printed";
  EXPECT_EQ(r.summary["writers"][2]["size"], 0);
  EXPECT_EQ(r.summary["writers"][3]["size"], 100003) << "other created writers are left alone";
  std::vector<std::string> names = uploadedNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".pdf", "Report.pdf", "Set 1.pdf"}));
}

TEST_F(NvpJobTest, WaitingJobsAreWorkedOffByTheirMarkers) {
  fs::create_directories(destination());
  auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(destination() / name, std::ios::binary) << bytes;
  };
  put("A.pdf", "alpha");
  put("A.txt", "Alpha");
  put("B.pdf", "beta");
  put("B.txt", std::string("Beta\x1e"
                           "ignore"));
  put("C.txt", "Gamma");  // its .pdf is gone
  put("C.json", "{}");
  put("D.pdf", "delta");
  put("D.txt", "");
  put("E.pdf", "eps");
  put("E.txt", std::string("Eps\x1e"
                           "bad"));
  put("old.log", "x");
  put("recent.log", "x");
  auto age = [&](const char* name, std::int64_t seconds) {
    fs::last_write_time(destination() / name,
                        fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
  };
  age("old.log", 86400 + 120);
  age("recent.log", 86400 - 120);

  Result r = run(job());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(uploadedNames(), (std::vector<std::string>{"Report.pdf", "Alpha.pdf"}));
  EXPECT_EQ(destinationFiles(), (std::vector<std::string>{"B.pdf", "B.txt", "recent.log"}));
}

TEST_F(NvpJobTest, AWaitingJobThatFailsStopsTheWorkingOffAndWaitsWithTheOnesAfterIt) {
  fs::create_directories(destination());
  const std::vector<std::string> names = {"First", "Second", "Third"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string id = "W" + std::to_string(i + 1);
    std::ofstream(destination() / (id + ".pdf"), std::ios::binary) << "waiting " << names[i];
    std::ofstream(destination() / (id + ".txt"), std::ios::binary) << names[i];
  }
  server_->setScenario({{"upload_target", {{"when_contains", "\"Second.pdf\""}, {"status", 500}}}});
  Result r = run(job());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(uploadedNames(), (std::vector<std::string>{"Report.pdf", "First.pdf", "Second.pdf"}));
  for (const std::string name : {"W2", "W3"}) {
    EXPECT_TRUE(fs::exists(destination() / (name + ".pdf"))) << name;
    EXPECT_TRUE(fs::exists(destination() / (name + ".txt"))) << name;
  }
  EXPECT_FALSE(fs::exists(destination() / "W1.pdf"));
  EXPECT_FALSE(fs::exists(destination() / "W1.txt"));
  EXPECT_EQ(readFile(destination() / "W2.pdf"), "waiting Second");
  EXPECT_EQ(readFile(destination() / "W2.txt"), "Second");

  server_->setScenario(json::object());
  server_->clearRequests();
  r = run(job({{"JobName", "Next"}}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(uploadedNames(), (std::vector<std::string>{"Next.pdf", "Second.pdf", "Third.pdf"}));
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
    timespec times[2] = {{now - c.age, 0}, {now - c.age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  const std::map<std::string, std::string> clock = {{"WKIT_UNIX_TIME", std::to_string(now)}};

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
  server_->setScenario({{"upload", {{"delay_ms", 30000}}}});
  std::optional<test_support::ChildProcess> dying =
      test_support::ChildProcess::spawn(host("first.json"));
  ASSERT_TRUE(dying);
  // Wait until the upload has begun, then kill the host mid-upload.
  for (int i = 0; i < 200 && uploadedNames().empty(); ++i)
    ::usleep(50000);
  ::usleep(300000);
  ASSERT_EQ(::kill(dying->pid(), SIGKILL), 0);
  ASSERT_TRUE(dying->wait(std::chrono::seconds(10)));

  std::vector<std::string> left = destinationFiles();
  ASSERT_EQ(left.size(), 2u) << "the job waits with its marker";
  EXPECT_EQ(fs::path(left[1]).extension(), ".txt");

  server_->setScenario(json::object());
  server_->clearRequests();
  Result r = run(job());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(uploadedNames(), (std::vector<std::string>{"Report.pdf", "First.pdf"}));
  int stored = 0;
  for (const auto& e : fs::directory_iterator(server_->uploadDir()))
    stored += readFile(e.path()) == "the first job";
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(destinationFiles(), std::vector<std::string>{});
}

TEST_F(NvpJobTest, TwoHostsEndingAtOnceUploadEachWaitingJobOnce) {
  fs::create_directories(destination());
  for (int i = 0; i < 20; ++i) {
    std::string id = "W" + std::to_string(i);
    std::ofstream(destination() / (id + ".pdf")) << "waiting " << i;
    std::ofstream(destination() / (id + ".txt")) << "Waiting" << i;
  }
  std::ofstream(dir_ / "job.json") << job().dump();
  std::string one = "env -u DBUS_SESSION_BUS_ADDRESS XDG_CONFIG_HOME='" +
                    (dir_ / "config").string() + "' CURL_CA_BUNDLE='" + server_->caFile() +
                    "' NVP_TEST_DIR='" + dir_.string() +
                    "' '" WKHOST_PATH "' --plugin '" WKSF_NVP "' --job '" +
                    (dir_ / "job.json").string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system((one + " & " + one + " & wait").c_str()), 0);
  std::map<std::string, int> counts;
  for (const std::string& name : uploadedNames())
    ++counts[name];
  EXPECT_EQ(counts["Report.pdf"], 2);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(counts["Waiting" + std::to_string(i) + ".pdf"], 1) << i;
  EXPECT_EQ(destinationFiles(), std::vector<std::string>{});
}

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
  userInfo["body"] = R"({"data":{"email":"deep@example.test","x":)" + deep + "}}";
  json uploadTarget = asJson;
  uploadTarget["status"] = 201;
  uploadTarget["body"] = R"({"data":{"type":"url","url":)" + deep + "}}";

  server_->setScenario({{"user_info", userInfo}});
  Result r = run(job());
  ASSERT_EQ(r.status, 0) << r.err;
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
