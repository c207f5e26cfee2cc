// The bus's HTTP interface against the devserver: methods, headers, bodies, certificates, cuts.
#include "DevServerProcess.h"
#include "RelayManager.h"
#include "RelayTestSupport.h"
#include "TempDir.h"

#include <gtest/gtest.h>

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
using RelayCore::Value;
using test_support::readFile;
using test_support::TempDir;

namespace {

// Sends requests through a real bus session to a devserver process and checks both ends: the code,
// data or error that the caller gets, and the requests that the server recorded. The process is
// shared by the whole suite, so SetUp resets its scenario and its request list before each test.
// Each test also has a session name of its own, which keeps an attached client out of the other
// tests. A test calls attach before its first request; without it the session answers with a "no
// interface" error.
const std::string kToken = "tok-\xE2\x9C\x93-relay-secret";

class RelayHttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { devServer_ = DevServerProcess::start(); }
  static void TearDownTestSuite() { devServer_.reset(); }

  void SetUp() override {
    // If the server did not start, each test stops here with a failure instead of using a null
    // pointer below.
    ASSERT_TRUE(devServer_);
    devServer_->setScenario(nlohmann::json::object());
    devServer_->clearRequests();
    // Kept in a member, so that the setting outlasts SetUp and covers the test body.
    trust_.emplace("CURL_CA_BUNDLE", devServer_->caFile().c_str());
    sessionName_ = uniqueSessionName("http");
    session_ = RelayManager::getInstance().session(sessionName_);
  }

  // Attaches the client, with a connection log when a path is given.
  void attach(const std::optional<std::string>& logfile = std::nullopt) {
    json config = json::object();
    // Without a path the configuration has no "cfg" at all, so most tests also cover a client made
    // from such a configuration.
    if (logfile)
      config["cfg"]["logfile"] = *logfile;
    config["alias"] = "HTTP";
    config["sessionId"] = sessionName_;
    // A failed ASSERT here leaves only attach, not the calling test, which goes on and then fails
    // at its first request.
    ASSERT_TRUE(isTrue(session_->rCall("RELAY.addInterface", "RelayHttpClient", config)));
  }

  std::string url(const std::string& path) const {
    return "https://" + devServer_->server() + path;
  }

  // Does not judge the outcome: a finished exchange is told by the member "code" in the answer, a
  // failed one by "error".
  json request(const std::string& target, const json& options) {
    return session_->rCall("HTTP.request", target, options).toJson();
  }

  static json headers(std::initializer_list<std::string> lines) {
    json array = json::array();
    for (const auto& line : lines)
      array.push_back(line);
    return array;
  }

  static std::unique_ptr<DevServerProcess> devServer_;
  std::optional<ScopedEnv> trust_;
  std::string sessionName_;
  std::shared_ptr<RelaySession> session_;
};

std::unique_ptr<DevServerProcess> RelayHttpClientTest::devServer_;

// The options name no method; postfields alone has to make the request a POST.
TEST_F(RelayHttpClientTest, PostfieldsMakeAPostWithTheHeadersGiven) {
  attach();
  json options = json::object();
  options["headers"] = headers({"Content-Type: application/json", "Authorization: Bearer " + kToken,
                                "x-vaporprint-client-version: windows-10.0.19045"});
  options["postfields"] = R"({"file_name":"job.pdf"})";
  const json answer = request(url("/api/my_prints/v1/upload_target"), options);

  // The type has its own check, so the result does not depend on how get<int> would treat the text
  // "201".
  EXPECT_EQ(answer["code"].type(), json::Type::Integer);
  EXPECT_EQ(answer["code"].get<int>(), 201);
  // The body arrives as text inside the answer, so it is parsed a second time. This must be an
  // ASSERT, as the next line dereferences the result.
  const auto data = json::parse(answer["data"].get<std::string>());
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["data"]["type"].get<std::string>(), "url");

  const auto requests = devServer_->requests();
  // Exactly one recorded request also shows that the client did not repeat the POST. It is an
  // ASSERT because requests[0] is read next.
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/api/my_prints/v1/upload_target");
  EXPECT_EQ(r["body"], R"({"file_name":"job.pdf"})");
  EXPECT_EQ(r["headers"]["content-type"], "application/json");
  // The server records a digest in place of the token. Equal digests show that the token's
  // non-ASCII bytes arrived unchanged, and a mismatch prints no token.
  EXPECT_EQ(r["headers"]["authorization"], "Bearer sha256:" + DevServerProcess::sha256Hex(kToken));
  EXPECT_EQ(r["headers"]["x-vaporprint-client-version"], "windows-10.0.19045");
  // An Expect header can hold the body back until the server agrees to take it; neither it nor a
  // cookie was among the headers given.
  EXPECT_FALSE(r["headers"].contains("expect"));
  EXPECT_FALSE(r["headers"].contains("cookie"));
}

TEST_F(RelayHttpClientTest, NeitherPostfieldsNorPutIsAGetAndStatusesPassThrough) {
  attach();
  struct Case {
    nlohmann::json scenario;
    int code;
    std::string data;
  };
  // A 401 or 500 is an answer like a 200: the status goes into "code" and the body into "data"
  // untouched, be it JSON or HTML. The last case requires an empty body to give an empty text.
  const std::vector<Case> cases = {
      {nlohmann::json::object(), 200, R"({"data":{"email":"user@example.test"}})"},
      {{{"user_info", {{"status", 500}, {"json", {{"data", {{"email", "x"}}}}}}}},
       500,
       R"({"data":{"email":"x"}})"},
      {{{"user_info", {{"status", 401}, {"body", "<html>no</html>"}}}}, 401, "<html>no</html>"},
      {{{"user_info", {{"status", 200}, {"body", ""}}}}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario.dump());
    devServer_->setScenario(c.scenario);
    devServer_->clearRequests();
    json options = json::object();
    options["headers"] = headers({"Authorization: Bearer " + kToken});
    const json answer = request(url("/api/session/user_info"), options);
    EXPECT_EQ(answer["code"].get<int>(), c.code);
    EXPECT_EQ(answer["data"].get<std::string>(), c.data);
    // Two members are "code" and "data", so an error status must not add an "error" member, which
    // would make the session record the call as failed.
    EXPECT_EQ(answer.size(), 2u);
    const auto requests = devServer_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["body_size"], 0);
  }
  // No options at all: a plain GET.
  devServer_->setScenario(nlohmann::json::object());
  // This overload passes one argument only, so the client sees a missing options argument, not an
  // empty object as in an options-free call through request.
  EXPECT_EQ(
      session_->rCall("HTTP.request", url("/api/session/user_info")).toJson()["code"].get<int>(),
      200);
}

TEST_F(RelayHttpClientTest, PutStreamsTheInputFileNamedByAWidePath) {
  attach();
  TempDir dir;
  // Several MiB with every byte value, in a folder whose name is not ASCII.
  std::string bytes;
  // The term i / 7 keeps the pattern from repeating every 256 bytes: i = 7 gives 150, i = 263
  // gives 186. Lost or swapped blocks thus change the digest. The extra 17 bytes make the last
  // block a partial one.
  for (int i = 0; i < 5 * 1024 * 1024 + 17; ++i)
    bytes += static_cast<char>((i * 131 + i / 7) & 0xff);
  const auto folder = dir.path() / "Auftr\xC3\xA4ge";
  std::filesystem::create_directory(folder);
  test_support::writeFile(folder / "job 1.pdf", bytes);
  // The path goes in as wide text, so the umlaut in the folder and the blank in the file name have
  // to survive the conversion to a native path.
  const std::wstring widePath = RelayCore::wideFromNarrow((folder / "job 1.pdf").string());

  json options = json::object();
  options["put"] = true;
  options["inputfile"] = widePath;
  options["noextraslash"] = true;
  options["headers"] = headers({"x-vaporprint-client-version: windows-10.0.19045"});
  const json answer = request(url("/upload/relay-put-1"), options);
  EXPECT_EQ(answer["code"].get<int>(), 200) << answer.stringify();

  const auto requests = devServer_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r["method"], "PUT");
  EXPECT_EQ(r["upload_id"], "relay-put-1");
  // Size, digest and the completeness flag describe what the server received; the comparison at
  // the end of the test reads the file it stored.
  EXPECT_EQ(r["body_size"], bytes.size());
  EXPECT_EQ(r["body_sha256"], DevServerProcess::sha256Hex(bytes));
  EXPECT_EQ(r["body_complete"], true);
  // The length is announced up front and the body is not sent in chunks, which needs the file's
  // size before the first byte goes out.
  EXPECT_EQ(r["headers"]["content-length"], std::to_string(bytes.size()));
  EXPECT_FALSE(r["headers"].contains("transfer-encoding"));
  // Neither header was given in the options, so the client must not add one by itself.
  EXPECT_FALSE(r["headers"].contains("authorization"));
  EXPECT_FALSE(r["headers"].contains("content-type"));
  EXPECT_EQ(readFile(std::filesystem::path(devServer_->uploadDir()) / "relay-put-1"), bytes);
}

TEST_F(RelayHttpClientTest, NoextraslashSendsThePathAsGiven) {
  attach();
  // By default the client resolves the dots, so the server sees "/api/session/user_info" and
  // answers 200. With noextraslash the dots go out as written, and the server knows no such path:
  // 404.
  const std::string dotted = url("/api/session/../session/user_info");
  json plain = json::object();
  EXPECT_EQ(request(dotted, plain)["code"].get<int>(), 200);
  json asIs = json::object();
  asIs["noextraslash"] = true;
  EXPECT_EQ(request(dotted, asIs)["code"].get<int>(), 404);
  const auto requests = devServer_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/api/session/user_info");
  EXPECT_NE(requests[1]["path"], "/api/session/user_info");
}

TEST_F(RelayHttpClientTest, RequestsThatCannotBeSentMakeNoTraffic) {
  attach();
  TempDir dir;
  json crlf = json::object();
  crlf["headers"] = headers({"Authorization: Bearer abc\r\nX-Injected: 1"});
  json nul = json::object();
  // The length is needed: built from the literal alone, the string would end at the NUL and become
  // the valid header "Authorization: Bearer a". The 25 counts all characters, with the NUL and the
  // "b" after it.
  nul["headers"] = headers({std::string("Authorization: Bearer a\0b", 25)});
  json badName = json::object();
  badName["headers"] = headers({"Bad Name: x"});
  json noColon = json::object();
  noColon["headers"] = headers({"NoColon"});
  json notText = json::object();
  notText["headers"].push_back(5);
  json missingFile = json::object();
  missingFile["put"] = true;
  missingFile["inputfile"] = (dir.path() / "missing.pdf").string();
  json both = json::object();
  both["put"] = true;
  both["postfields"] = "{}";

  struct Case {
    const char* what;
    std::string target;
    json options;
  };
  // Each case has to be refused with an error text and without a code. They cover header syntax,
  // the body options, the URL and the type of the options argument.
  const std::vector<Case> cases = {
      {"CR LF in a header value", url("/api/session/user_info"), crlf},
      {"NUL in a header value", url("/api/session/user_info"), nul},
      {"blank in a header name", url("/api/session/user_info"), badName},
      {"header without a colon", url("/api/session/user_info"), noColon},
      {"header that is no text", url("/api/session/user_info"), notText},
      {"input file missing", url("/upload/x"), missingFile},
      {"PUT and POST at once", url("/upload/x"), both},
      {"plain http", "http://" + devServer_->server() + "/api/session/user_info", json::object()},
      {"file URL", "file:///etc/passwd", json::object()},
      {"not a URL", "https://exa mple/", json::object()},
      {"options that are no object", url("/api/session/user_info"), json("GET")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json answer = request(c.target, c.options);
    EXPECT_FALSE(answer.containsKey("code")) << answer.stringify();
    EXPECT_TRUE(answer["error"].isText());
    // The error may name the problem but must not quote the header's value; the text searched for
    // comes from the first case.
    EXPECT_EQ(answer.stringify().find("X-Injected"), std::string::npos);
  }
  // Checked once after the loop, so a request that slipped out in any of the cases fails the test.
  EXPECT_TRUE(devServer_->requests().empty());
}

TEST_F(RelayHttpClientTest, CertificatesAreAlwaysChecked) {
  attach();
  const std::string ca = devServer_->caFile();
  TempDir dir;
  const std::string missing = (dir.path() / "missing.pem").string();
  struct Case {
    const char* what;
    std::optional<std::string> curlCaBundle;
    std::optional<std::string> sslCertFile;
    bool trusted;
  };
  // The order is CURL_CA_BUNDLE, then SSL_CERT_FILE, then the system's store. A set but missing
  // file does not fall through to the next source and makes the request fail; only an empty value
  // counts as not set.
  const std::vector<Case> cases = {
      {"CURL_CA_BUNDLE names the CA", ca, std::nullopt, true},
      {"SSL_CERT_FILE names the CA", std::nullopt, ca, true},
      {"CURL_CA_BUNDLE wins over SSL_CERT_FILE", missing, ca, false},
      {"empty CURL_CA_BUNDLE falls through", std::string(), ca, true},
      {"neither: the system's store does not know the throwaway CA", std::nullopt, std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // These lie over the fixture's own CURL_CA_BUNDLE for one pass. The client was attached before
    // the loop, so it has to read both variables anew for each request.
    ScopedEnv bundle("CURL_CA_BUNDLE", c.curlCaBundle ? c.curlCaBundle->c_str() : nullptr);
    ScopedEnv certFile("SSL_CERT_FILE", c.sslCertFile ? c.sslCertFile->c_str() : nullptr);
    const json answer = request(url("/api/session/user_info"), json::object());
    EXPECT_EQ(answer.containsKey("code"), c.trusted) << answer.stringify();
    if (!c.trusted) {
      EXPECT_TRUE(answer["error"].isText());
    }
  }
}

TEST_F(RelayHttpClientTest, ADroppedConnectionIsAnErrorWithoutCode) {
  attach();
  // The server closes the connection instead of answering. No status exists then, so the answer
  // must not hold a code, and its error must not show the token.
  devServer_->setScenario({{"upload_target", {{"drop", true}}}});
  json options = json::object();
  options["headers"] = headers({"Authorization: Bearer " + kToken});
  options["postfields"] = "{}";
  const json answer = request(url("/api/my_prints/v1/upload_target"), options);
  EXPECT_FALSE(answer.containsKey("code"));
  EXPECT_TRUE(answer["error"].isText());
  EXPECT_EQ(answer.stringify().find(kToken), std::string::npos);
}

TEST_F(RelayHttpClientTest, AConnectionCutMidwayThroughAPutIsAnErrorNotASignal) {
  attach();
  TempDir dir;
  // 16 MiB is 256 times the 65536 bytes after which the server cuts, so much of the file is still
  // unsent when the connection goes away.
  test_support::writeFile(dir.path() / "big.pdf", std::string(16 * 1024 * 1024, 'x'));
  devServer_->setScenario({{"upload", {{"drop_after_bytes", 65536}}}});
  json options = json::object();
  options["put"] = true;
  options["inputfile"] = (dir.path() / "big.pdf").string();
  options["noextraslash"] = true;
  // Writing on the cut connection must not end the host process with SIGPIPE.
  for (int i = 0; i < 3; ++i) {
    const json answer = request(url("/upload/relay-cut-" + std::to_string(i)), options);
    EXPECT_FALSE(answer.containsKey("code")) << answer.stringify();
    EXPECT_TRUE(answer["error"].isText());
  }
}

TEST_F(RelayHttpClientTest, ConnectionLogShowsHeadersInOrderAndNeverTheToken) {
  TempDir dir;
  // The folder text, one backslash, the file name: how the plug-in writes the path.
  attach(dir.path().string() + "\\connection_1765843200.log");
  json options = json::object();
  options["headers"] = headers({"Content-Type: application/json", "Authorization: Bearer " + kToken,
                                "x-vaporprint-client-version: windows-10.0.19045"});
  options["postfields"] = R"({"file_name":"job.pdf"})";
  ASSERT_EQ(request(url("/api/my_prints/v1/upload_target"), options)["code"].get<int>(), 201);
  json failing = json::object();
  failing["headers"] = headers({"Authorization: Bearer " + kToken});
  // Nothing is expected to listen on port 1, so this request fails while connecting. Its query
  // holds a second secret: the log has to keep the URL's path and drop the query.
  ASSERT_FALSE(request("https://127.0.0.1:1/api/session/user_info?code=query-secret", failing)
                   .containsKey("code"));

  // The backslash must have become a folder separator. Left as it was, Linux would take it as part
  // of a file name and the log would land beside the folder, not in it.
  const auto file = dir.path() / "connection_1765843200.log";
  ASSERT_TRUE(std::filesystem::exists(file));
  const std::string log = readFile(file);
  // What a failure prints: the log with any leaked secret marked, never the secret itself.
  std::string shown = log;
  // The search resumes at the replacement, which contains neither secret, so the loop moves on and
  // ends.
  for (const std::string secret : {"relay-secret", "query-secret"})
    for (auto at = shown.find(secret); at != std::string::npos; at = shown.find(secret, at))
      shown.replace(at, secret.size(), "<LEAKED>");
  const auto contentType = log.find("> Content-Type: application/json");
  const auto authorization = log.find("> Authorization: [hidden]");
  const auto version = log.find("> x-vaporprint-client-version: windows-10.0.19045");
  ASSERT_NE(contentType, std::string::npos) << shown;
  ASSERT_NE(authorization, std::string::npos) << shown;
  ASSERT_NE(version, std::string::npos) << shown;
  // Positions in the log stand for order: the headers have to appear as they were listed in the
  // options.
  EXPECT_LT(contentType, authorization);
  EXPECT_LT(authorization, version);
  EXPECT_NE(log.find("> POST /api/my_prints/v1/upload_target HTTP/"), std::string::npos) << shown;
  EXPECT_NE(log.find("status 201"), std::string::npos) << shown;
  EXPECT_NE(log.find("GET https://127.0.0.1:1/api/session/user_info"), std::string::npos) << shown;
  // This is the plain ASCII tail of kToken, so a leak is found even if the log wrote the token's
  // other bytes differently.
  EXPECT_EQ(log.find("relay-secret"), std::string::npos) << shown;
  EXPECT_EQ(log.find("query-secret"), std::string::npos) << shown;
}

// The mask itself holds these values: hiding one must not find it again in "[hidden]".
TEST_F(RelayHttpClientTest, SecretsThatAppearInTheMaskStillEndTheLogLine) {
  TempDir dir;
  attach((dir.path() / "connection.log").string());
  // Masking "e" yields "[hidden]", which holds an "e" again. A search that resumed at the start of
  // the mask would find it, mask it again and never finish.
  for (const std::string cookie : {"hidden", "e", "[hidden]"}) {
    json options = json::object();
    options["headers"] = headers({"Cookie: " + cookie});
    EXPECT_EQ(request(url("/api/session/user_info"), options)["code"].get<int>(), 200);
  }
  const std::string log = readFile(dir.path() / "connection.log");
  std::size_t answers = 0;
  // None of the three cookie values occurs in "status 200", so masking cannot alter the words
  // counted here. One match per request gives 3.
  for (auto at = log.find("status 200"); at != std::string::npos;
       at = log.find("status 200", at + 1))
    ++answers;
  EXPECT_EQ(answers, 3u);
}

}  // namespace
