// The plug-in's service client against the devserver: URLs, version header, answers, failures.
#include "DevServerProcess.h"
#include "NvpUploadClient.h"
#include "RelayManager.h"
#include "RelayTestSupport.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using devserver_testing::DevServerProcess;
using relay_testing::isTrue;
using relay_testing::ScopedEnv;
using relay_testing::uniqueSessionName;
using RelayCore::json;
using test_support::TempDir;

namespace {

// Holds a character outside ASCII, so the header has to carry UTF-8 bytes unchanged. Its ASCII
// tail is what the failure test searches for in the answers.
const std::string kToken = "tok-\xE2\x9C\x93-upload-secret";
constexpr char kJobLiteral[] = "%PDF-1.7\n\0\xff binary job\n%%EOF\n";
// The length is given because the literal contains a zero byte: a plain conversion would stop
// after the first 9 bytes. The subtracted one is the literal's own terminator.
const std::string kJobBytes(kJobLiteral, sizeof kJobLiteral - 1);

// The bearer token goes to this URL, so a server text may be a host with an optional port and
// nothing that brings in a user, path, query, fragment or further header line.
TEST(NvpServiceUrl, KeepsHostAndPortAndRefusesAnythingElse) {
  struct Case {
    std::string server;
    std::optional<std::string> url;
  };
  // A port must be a number from 1 to 65535, which rules out 0, 70000 and "abc"; a port without a
  // host is refused too.
  const std::vector<Case> cases = {
      {"cloud.example.test:444", "https://cloud.example.test:444/api/my_prints/v1/upload_target"},
      {"cloud.example.test", "https://cloud.example.test/api/my_prints/v1/upload_target"},
      {"127.0.0.1:8443", "https://127.0.0.1:8443/api/my_prints/v1/upload_target"},
      {"", std::nullopt},
      {":444", std::nullopt},
      {"evil.example/x?", std::nullopt},
      {"user@cloud.example.test", std::nullopt},
      {"cloud.example.test?x=", std::nullopt},
      {"cloud.example.test#x", std::nullopt},
      {"cloud.example.test\\x", std::nullopt},
      {"cloud example", std::nullopt},
      {"cloud.example.test\r\nX: y", std::nullopt},
      {"cloud.example.test:0", std::nullopt},
      {"cloud.example.test:70000", std::nullopt},
      {"cloud.example.test:abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(nvpServiceUrl(c.server, "/api/my_prints/v1/upload_target"), c.url);
  }
}

TEST(NvpClientVersion, WindowsWordAndTheThreeNumbers) {
  EXPECT_EQ(nvpClientVersionHeader({10, 0, 19045}),
            "x-vaporprint-client-version: windows-10.0.19045");
  EXPECT_EQ(nvpClientVersionHeader({6, 1, 7601}), "x-vaporprint-client-version: windows-6.1.7601");
}

// The suite shares one devserver process. Each test gets an empty scenario, a cleared request log
// and a session name of its own, so an HTTP interface attached by one test is not found by the
// next.
class NvpUploadClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { devServer_ = DevServerProcess::start(); }
  static void TearDownTestSuite() { devServer_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(devServer_);
    devServer_->setScenario(nlohmann::json::object());
    devServer_->clearRequests();
    // Makes curl accept the devserver's certificate for as long as the fixture lives. It is set
    // here and not at construction because the file's path comes from the running server.
    trust_.emplace("CURL_CA_BUNDLE", devServer_->caFile().c_str());
    sessionName_ = uniqueSessionName("NVP");
    versionCalls_ = 0;
    // Counts how often the client asks for the version. It captures the fixture, so it must not be
    // called after the test has ended.
    osVersion_ = [this] {
      ++versionCalls_;
      return NvpOsVersion{10, 0, 19045};
    };
    jobPath_ = dir_.path() / "0f2c5a8e-job.pdf";
    test_support::writeFile(jobPath_, kJobBytes);
  }

  // Not part of SetUp, because one test needs a session without the interface. The alias and
  // session id tie the client to this test's session.
  void attachHttp() {
    json config = json::object();
    config["alias"] = "HTTP";
    config["sessionId"] = sessionName_;
    ASSERT_TRUE(isTrue(RelayManager::getInstance()
                           .session(sessionName_)
                           ->rCall("RELAY.addInterface", "RelayHttpClient", config)));
  }

  // The answer is true on success, false when no HTTP interface is attached, and otherwise an
  // object that names the failed task. The remote name is what the service is told; the local file
  // has a different one.
  json upload(const std::string& remoteName = "Quarterly report.pdf") {
    return requestUpload(kToken, devServer_->server(), RelayCore::wideFromNarrow(jobPath_.string()),
                         remoteName, sessionName_, osVersion_);
  }

  static std::unique_ptr<DevServerProcess> devServer_;
  std::optional<ScopedEnv> trust_;
  std::string sessionName_;
  std::atomic<int> versionCalls_{0};
  NvpOsVersionFunction osVersion_;
  TempDir dir_;
  std::filesystem::path jobPath_;
};

std::unique_ptr<DevServerProcess> NvpUploadClientTest::devServer_;

// A missing interface is told apart from a failed request: the upload gives plain false and not an
// object with a task, and the server sees nothing.
TEST_F(NvpUploadClientTest, WithoutHttpInterfaceNothingIsAsked) {
  EXPECT_EQ(upload(), json(false));
  EXPECT_TRUE(requestUserInfo(kToken, devServer_->server(), sessionName_, osVersion_).isNull());
  EXPECT_TRUE(devServer_->requests().empty());
}

// An upload is two requests: a POST that asks where to put the file, then a PUT of the bytes to
// the URL in the answer. Only the first carries the token.
TEST_F(NvpUploadClientTest, UploadAsksForATargetThenPutsTheFileWithoutTheToken) {
  attachHttp();
  EXPECT_EQ(upload(), json(true));

  const auto requests = devServer_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& target = requests[0];
  EXPECT_EQ(target["method"], "POST");
  EXPECT_EQ(target["path"], "/api/my_prints/v1/upload_target");
  EXPECT_EQ(target["body"], R"({"file_name":"Quarterly report.pdf"})");
  EXPECT_EQ(target["headers"]["content-type"], "application/json");
  // The devserver's log holds the token as its SHA-256, so the expected value is hashed the same
  // way.
  EXPECT_EQ(target["headers"]["authorization"],
            "Bearer sha256:" + DevServerProcess::sha256Hex(kToken));
  EXPECT_EQ(target["headers"]["x-vaporprint-client-version"], "windows-10.0.19045");

  const auto& put = requests[1];
  EXPECT_EQ(put["method"], "PUT");
  // The hash covers the zero and 0xff bytes as well, so a file cut short or changed as text would
  // show.
  EXPECT_EQ(put["body_sha256"], DevServerProcess::sha256Hex(kJobBytes));
  EXPECT_EQ(put["body_complete"], true);
  EXPECT_EQ(put["headers"]["x-vaporprint-client-version"], "windows-10.0.19045");
  EXPECT_FALSE(put["headers"].contains("authorization"));
  EXPECT_FALSE(put["headers"].contains("content-type"));
  // Asked once: both requests of the upload carry the same header.
  EXPECT_EQ(versionCalls_, 1);
}

// Each step accepts exactly one status, 201 for the target and 200 for the file, so even the other
// step's success code is a failure. A 201 with an unusable body fails as well and keeps its code.
TEST_F(NvpUploadClientTest, FailedStepsComeBackWithTheirTask) {
  attachHttp();
  struct Case {
    const char* what;
    nlohmann::json scenario;
    std::optional<int> code;  // nullopt: the answer has no code
    std::string task;
    // Shows how far the upload came: 1 means it stopped at the target, 2 that the PUT was sent.
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"upload target answers 200, not 201",
       {{"upload_target", {{"status", 200}}}},
       200,
       "upload_target",
       1},
      {"upload target answers 401",
       {{"upload_target", {{"status", 401}, {"json", {{"error", "x"}}}}}},
       401,
       "upload_target",
       1},
      {"upload target answers 500",
       {{"upload_target", {{"status", 500}, {"body", "oops"}}}},
       500,
       "upload_target",
       1},
      {"201 whose data is no JSON",
       {{"upload_target", {{"status", 201}, {"body", "<html>maintenance</html>"}}}},
       201,
       "upload_target",
       1},
      {"201 without data.url",
       {{"upload_target", {{"json", {{"data", {{"type", "url"}, {"method", "PUT"}}}}}}}},
       201,
       "upload_target",
       1},
      {"201 whose url is no text",
       {{"upload_target", {{"json", {{"data", {{"type", "url"}, {"url", 7}}}}}}}},
       201,
       "upload_target",
       1},
      {"upload target connection dropped",
       {{"upload_target", {{"drop", true}}}},
       std::nullopt,
       "upload_target",
       1},
      {"upload answers 201, not 200", {{"upload", {{"status", 201}}}}, 201, "upload_file", 2},
      {"upload answers 401", {{"upload", {{"status", 401}}}}, 401, "upload_file", 2},
      {"upload connection dropped", {{"upload", {{"drop", true}}}}, std::nullopt, "upload_file", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    devServer_->setScenario(c.scenario);
    devServer_->clearRequests();
    const json answer = upload();
    // Asserted first, since the members below can be read only from an object.
    ASSERT_TRUE(answer.isObject()) << answer.stringify();
    EXPECT_EQ(answer["task"].get<std::string>(), c.task);
    EXPECT_EQ(answer.containsKey("code"), c.code.has_value());
    if (c.code) {
      EXPECT_EQ(answer["code"].get<int>(), *c.code);
    } else {
      EXPECT_TRUE(answer["error"].isText());
    }
    // The token must not leak into an answer. The search uses the ASCII tail, because the
    // character before it could be escaped in the JSON text and hide a match.
    EXPECT_EQ(answer.stringify().find("upload-secret"), std::string::npos);
    if (c.code) {
      EXPECT_EQ(devServer_->requests().size(), c.requests);
    } else {
      // A kept connection that dies without an answer is tried once more on a fresh one.
      EXPECT_GE(devServer_->requests().size(), c.requests);
      // With the one retry, a dropped target request is seen once or twice, and a dropped PUT
      // brings the total to two or three.
      EXPECT_LE(devServer_->requests().size(), c.requests + 1);
    }
  }
}

TEST_F(NvpUploadClientTest, ServerWithPortAndServerThatIsNoHost) {
  attachHttp();
  // The devserver's "127.0.0.1:<port>": the port is kept all the way.
  EXPECT_EQ(upload(), json(true));
  devServer_->clearRequests();
  // The server text is refused before anything is sent, hence a task but no code. The file does
  // not exist, yet the failure is still reported for the target step.
  const json refused = requestUpload(kToken, devServer_->server() + "/evil?", L"/nonexistent",
                                     "x.pdf", sessionName_, osVersion_);
  EXPECT_EQ(refused["task"].get<std::string>(), "upload_target");
  EXPECT_FALSE(refused.containsKey("code"));
  EXPECT_TRUE(
      requestUserInfo(kToken, "user@" + devServer_->server(), sessionName_, osVersion_).isNull());
  EXPECT_TRUE(devServer_->requests().empty());
}

// User information is all or nothing: the content of the data member, or null without a reason.
// The email is expected without the enclosing "data".
TEST_F(NvpUploadClientTest, UserInfoGivesTheDataObjectOrNull) {
  attachHttp();
  const json info = requestUserInfo(kToken, devServer_->server(), sessionName_, osVersion_);
  EXPECT_EQ(info["email"].get<std::string>(), "user@example.test");
  const auto requests = devServer_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/api/session/user_info");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(requests[0]["headers"]["authorization"],
            "Bearer sha256:" + DevServerProcess::sha256Hex(kToken));
  EXPECT_EQ(requests[0]["headers"]["x-vaporprint-client-version"], "windows-10.0.19045");

  // Some cases carry a usable body under a wrong status, others a 200 with an unusable body, so
  // both checks are needed. An email outside "data" does not count.
  const std::vector<std::pair<const char*, nlohmann::json>> failing = {
      {"200 whose data is no JSON", {{"user_info", {{"status", 200}, {"body", "<html>x</html>"}}}}},
      {"500 with the members",
       {{"user_info", {{"status", 500}, {"json", {{"data", {{"email", "a"}}}}}}}}},
      {"201 instead of 200",
       {{"user_info", {{"status", 201}, {"json", {{"data", {{"email", "a"}}}}}}}}},
      {"no data member", {{"user_info", {{"json", {{"email", "a"}}}}}}},
      {"data that is no object", {{"user_info", {{"json", {{"data", "a@b"}}}}}}},
      {"connection dropped", {{"user_info", {{"drop", true}}}}},
  };
  for (const auto& [what, scenario] : failing) {
    SCOPED_TRACE(what);
    devServer_->setScenario(scenario);
    // The request log is not cleared in this loop because only the result is compared.
    EXPECT_TRUE(requestUserInfo(kToken, devServer_->server(), sessionName_, osVersion_).isNull());
  }
}

}  // namespace
