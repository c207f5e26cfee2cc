// The devserver over HTTPS: default answers, certificate trust, uploads, scenarios, the record.
#include "DevServerProcess.h"

#include "CertificateFactory.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

using devserver_testing::DevServerOptions;
using devserver_testing::DevServerProcess;
using nlohmann::json;

namespace {

// Outcome of one request, with two separate failure signs. `code` is the transport result and
// stays CURLE_OK for an answer such as 404 or 500; `status` stays 0 when no HTTP answer arrived,
// for example after a failed TLS handshake.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string contentType;
  // Parses without exceptions: a body that is not JSON gives a discarded value. Indexing that
  // value with a key still throws, so a test that reads `["data"]` from an HTML page fails there.
  json parsed() const { return json::parse(body, nullptr, false); }
};

// The tests fill this by position, so the order of the fields matters: method, url, headers, body,
// uploadFile, caFile. When both `uploadFile` and `body` are set, `perform` sends the file.
struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  // Unset means no body at all, while an empty string is still handed to libcurl as a body of
  // length 0.
  std::optional<std::string> body;
  std::filesystem::path uploadFile;  // streamed as the body when set
  std::string caFile;                // empty: the system's trust store
};

// libcurl write callback for a std::string target, used for bodies and for header lines. The data
// has no terminating zero, so the length counts. Returning fewer than `size * n` bytes would make
// libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// libcurl read callback. fread counts items, so the result is multiplied by `size` to give bytes;
// 0 at the end of the file ends the body.
size_t readFile(char* buffer, size_t size, size_t n, void* user) {
  return std::fread(buffer, size, n, static_cast<FILE*>(user)) * size;
}

// Runs one blocking transfer on a handle of its own, so no connection or setting carries over
// between calls. A failed transfer is reported in `reply.code`, and it is left to the test to
// check it.
Reply perform(const Request& r) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : r.headers)
    headers = curl_slist_append(headers, h.c_str());
  FILE* upload = nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
  // Replaces only the method word on the request line; whether a body is sent is decided by the
  // options below. CURLOPT_UPLOAD alone would mean PUT, so this is what makes a streamed POST
  // possible.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  // Keeps libcurl from using signals, which matters because StoppingInterruptsADelayedAnswer calls
  // this from a second thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // With no CA file libcurl keeps its default trust store, which does not know the test CA.
  // ClientWithoutTheCaRejectsTheServer depends on that.
  if (!r.caFile.empty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, r.caFile.c_str());
  if (!r.uploadFile.empty()) {
    upload = std::fopen(r.uploadFile.c_str(), "rb");
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readFile);
    curl_easy_setopt(curl, CURLOPT_READDATA, upload);
    // With the size known up front, libcurl can announce it as the Content-Length instead of
    // sending the body in chunks.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::filesystem::file_size(r.uploadFile)));
  } else if (r.body) {
    // libcurl keeps this pointer and does not copy the text, so `r.body` must stay unchanged until
    // the transfer is over.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body->c_str());
    // Without an explicit size libcurl would use strlen and cut a body at its first zero byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body->size()));
  }
  reply.code = curl_easy_perform(curl);
  // Read even after a failed transfer: it gives 0 if no status line came, or the last status
  // received before the connection broke.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // The text belongs to the handle, so it is copied before the cleanup below. It is null when the
  // answer has no Content-Type.
  const char* type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
    reply.contentType = type;
  if (upload)
    std::fclose(upload);
  // libcurl uses the list without copying it, so it may be freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// GoogleTest makes a new fixture object for each test, so each one starts with its own server, the
// default answers and an empty record. Checks on the number of recorded requests rely on this.
class DevServerTest : public ::testing::Test {
 public:
  // Public because `signInThrough` is a free function and cannot reach the protected `server_`.
  std::string ca() const { return server_->caFile(); }

 protected:
  void SetUp() override {
    server_ = DevServerProcess::start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use `server_`
    // without a null check.
    ASSERT_TRUE(server_);
  }

  // `path` must begin with a slash, since it is joined directly to "host:port".
  std::string url(const std::string& path) const { return "https://" + server_->server() + path; }

  // Sends a request that trusts the server's own CA. It takes no upload file; tests that stream
  // one call `perform` directly.
  Reply call(const std::string& method, const std::string& path,
             std::vector<std::string> headers = {},
             std::optional<std::string> body = std::nullopt) const {
    return perform({method, url(path), std::move(headers), std::move(body), {}, server_->caFile()});
  }

  // Normally stopped with the fixture; StoppingInterruptsADelayedAnswer resets it earlier, after
  // which `url` and `call` must not be used.
  std::unique_ptr<DevServerProcess> server_;
};

// The fixed seed gives the same bytes in each run, so a failure can be repeated. One byte is kept
// from each 64-bit number drawn.
std::filesystem::path writeRandomFile(const std::filesystem::path& path, std::size_t size) {
  std::mt19937_64 rng(42);
  std::string data(size, '\0');
  for (auto& c : data)
    c = static_cast<char>(rng());
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete when its size or contents are read.
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

// A file that cannot be opened gives an empty string, so a missing upload shows up as a hash that
// differs.
std::string fileContents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST_F(DevServerTest, DefaultAnswersOverTrustedHttps) {
  const std::string self = server_->server();
  const std::string base = "https://" + self;

  Reply r = call("GET", "/api/mobile/v2/registration_servers");
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  // Compares the whole document, so an extra or missing member fails too. The US entry must be
  // this very server, port included.
  EXPECT_EQ(r.parsed(), (json{{"data", {{"servers", {{"US", self}, {"EU", "eu.example.test"}}}}}}));

  r = call("GET",
           "/api/desktop/v2/login?provider=google&redirect=false&scheme=printdriverregistration");
  EXPECT_EQ(r.status, 200);
  // `rfind(prefix, 0)` tries position 0 only, so a result of 0 means "starts with". The random
  // part after "eph-" is left unchecked.
  EXPECT_EQ(r.parsed()["data"]["code"].get<std::string>().rfind("eph-", 0), 0u);
  EXPECT_EQ(r.parsed()["data"]["login_url"].get<std::string>().rfind(base + "/signin?request=", 0),
            0u);

  r = call("POST", "/api/my_prints/v1/upload_target", {"Content-Type: application/json"},
           R"({"file_name":"a.pdf"})");
  EXPECT_EQ(r.status, 201);
  const json target = r.parsed()["data"];
  EXPECT_EQ(target["type"], "url");
  EXPECT_EQ(target["method"], "PUT");
  EXPECT_EQ(target["url"].get<std::string>().rfind(base + "/upload/", 0), 0u);

  r = call("GET", "/api/session/user_info");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.parsed(), (json{{"data", {{"email", "user@example.test"}}}}));

  r = call("GET", "/no/such/path");
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("<html>"), std::string::npos);
  EXPECT_EQ(r.contentType.rfind("text/html", 0), 0u);
}

TEST_F(DevServerTest, ClientWithoutTheCaRejectsTheServer) {
  // The certificate is rejected during the handshake, before any HTTP is spoken, hence an error
  // code together with status 0.
  const Reply r = perform({"GET", url("/api/session/user_info"), {}, std::nullopt, {}, {}});
  EXPECT_NE(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 0);
}

TEST_F(DevServerTest, UploadTargetsAreFreshEachTime) {
  const json a = call("POST", "/api/my_prints/v1/upload_target").parsed();
  const json b = call("POST", "/api/my_prints/v1/upload_target").parsed();
  EXPECT_NE(a["data"]["url"], b["data"]["url"]);
}

TEST_F(DevServerTest, ScenarioIsReadAtEveryRequest) {
  // Each key names an endpoint and its entry replaces parts of that endpoint's answer. The entries
  // here cover a JSON answer, plain text, an empty body and the placeholders `{port}`,
  // `{upload_url}` and `{upload_id}`.
  server_->setScenario(
      {{"user_info", {{"status", 500}, {"json", {{"data", {{"email", "x@{port}"}}}}}}},
       {"upload_target",
        {{"json",
          {{"data",
            {{"url", "{upload_url}"},
             {"u2", "{upload_url}"},
             {"local", "https://localhost:{port}/upload/{upload_id}"}}}}}}},
       {"registration_servers", {{"status", 200}, {"body", "<html>down</html>"}}},
       {"login", {{"body", ""}, {"content_type", "application/json"}}}});

  Reply r = call("GET", "/api/session/user_info");
  EXPECT_EQ(r.status, 500);
  // The placeholder is filled in inside a JSON string: with port 8443 the body is
  // {"data":{"email":"x@8443"}}.
  EXPECT_EQ(r.body, R"({"data":{"email":"x@)" + std::to_string(server_->port()) + R"("}})");

  r = call("POST", "/api/my_prints/v1/upload_target");
  EXPECT_EQ(r.status, 201);  // the endpoint's own status when the entry gives none
  const json data = r.parsed()["data"];
  EXPECT_EQ(data["url"].get<std::string>().rfind(url("/upload/"), 0), 0u);
  // Placeholders within one answer share one upload id, although separate answers get different
  // ones.
  EXPECT_EQ(data["url"], data["u2"]);
  const std::string id = data["url"].get<std::string>().substr(url("/upload/").size());
  EXPECT_EQ(data["local"],
            "https://localhost:" + std::to_string(server_->port()) + "/upload/" + id);

  r = call("GET", "/api/mobile/v2/registration_servers");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>down</html>");

  r = call("GET", "/api/desktop/v2/login");
  EXPECT_EQ(r.code, CURLE_OK);
  // An empty body given in the scenario counts as an answer and does not fall back to the default
  // one.
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.contentType, "application/json");

  // An entry that is not an object gives a 500 instead of being ignored, so a mistyped scenario
  // cannot pass for the default answer.
  server_->setScenario({{"user_info", "not an entry"}});
  r = call("GET", "/api/session/user_info");
  EXPECT_EQ(r.status, 500);

  // Setting a scenario replaces the former one as a whole, so an empty object brings the default
  // answers back.
  server_->setScenario(json::object());
  r = call("GET", "/api/session/user_info");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.parsed()["data"]["email"], "user@example.test");
}

TEST_F(DevServerTest, AnEntryWithWhenContainsAppliesOnlyToMatchingRequests) {
  // The quotes are part of the text looked for. A body with "ab.pdf" contains b.pdf but not
  // "b.pdf" with its opening quote, so it does not match.
  const json refuseB = {{"upload_target", {{"when_contains", "\"b.pdf\""}, {"status", 500}}}};
  const json refuseQuorvel = {
      {"login",
       {{"when_contains", "scheme=quorvel"}, {"status", 503}, {"json", {{"error", "x"}}}}}};
  const json refuseUpload = {{"upload", {{"when_contains", "/upload/refused"}, {"status", 507}}}};
  struct Case {
    const char* name;
    json scenario;
    std::string method;
    std::string path;
    std::optional<std::string> body;
    long status;
  };
  // The text is found in the body, the query or the upload path. In the last case `when_contains`
  // is a number: that gives 500, not the entry's own 404 and not the default 200.
  const std::vector<Case> cases = {
      {"body holds it", refuseB, "POST", "/api/my_prints/v1/upload_target",
       R"({"file_name":"b.pdf"})", 500},
      {"body lacks it", refuseB, "POST", "/api/my_prints/v1/upload_target",
       R"({"file_name":"ab.pdf"})", 201},
      {"query holds it", refuseQuorvel, "GET", "/api/desktop/v2/login?scheme=quorvel", std::nullopt,
       503},
      {"query lacks it", refuseQuorvel, "GET", "/api/desktop/v2/login?scheme=vaporprint",
       std::nullopt, 200},
      {"upload path holds it", refuseUpload, "PUT", "/upload/refused-1", "x", 507},
      {"upload path lacks it", refuseUpload, "PUT", "/upload/taken-1", "x", 200},
      {"not a string",
       {{"user_info", {{"when_contains", 7}, {"status", 404}}}},
       "GET",
       "/api/session/user_info",
       std::nullopt,
       500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves all the cases; each scenario takes the place of the one before.
    server_->setScenario(c.scenario);
    const Reply r = call(c.method, c.path, {"Content-Type: application/json"}, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  server_->setScenario(refuseQuorvel);
  const Reply login = call("GET", "/api/desktop/v2/login?scheme=vaporprint");
  EXPECT_EQ(login.parsed()["data"]["code"].get<std::string>().rfind("eph-", 0), 0u)
      << "a request the entry does not match gets the endpoint's own answer";
}

// Follows the sign-in page of a login answer; gives the code pair, or empty texts.
std::pair<std::string, std::string> signInThrough(const DevServerTest& test, const Reply& login,
                                                  const std::string& scheme) {
  const json data = login.parsed()["data"];
  const std::string signInUrl = data["login_url"].get<std::string>();
  const std::string caFile = test.ca();
  std::string location;
  // Redirects are not followed by default, so the 302 itself is the final answer and its headers
  // can be read.
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, signInUrl.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  std::string body;
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // libcurl makes no redirect URL for a scheme it does not speak, so read the header itself.
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  std::string headers;
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
  // Stays 0 when the transfer fails, which ends in the empty pair below.
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  std::istringstream lines(headers);
  for (std::string line; std::getline(lines, line);) {
    // "Location: " is 10 characters long and the line still ends in \r. For "Location: abc\r" the
    // last other character is at index 12, so the length is 12 - 9 = 3 and "abc" is left. The
    // header name is accepted in two spellings.
    if (line.rfind("Location: ", 0) == 0 || line.rfind("location: ", 0) == 0)
      location = line.substr(10, line.find_last_not_of("\r") - 9);
  }
  // The code must be the first query parameter, and everything after "code=" is taken as the
  // second code.
  const std::string prefix = scheme + "://desktop_registration?code=";
  if (status != 302 || location.rfind(prefix, 0) != 0)
    return {};
  // The pair comes from two places: the first code from the login answer, the second from the
  // redirect.
  return {data["code"].get<std::string>(), location.substr(prefix.size())};
}

TEST_F(DevServerTest, TokenOnlyForTheIssuedCodePairOnce) {
  // The redirect must use the scheme that the login asked for, so the whole exchange is run with
  // two of them.
  for (const std::string scheme : {"printdriverregistration", "quorvel"}) {
    SCOPED_TRACE(scheme);
    const Reply login =
        call("GET", "/api/desktop/v2/login?provider=google&redirect=false&scheme=" + scheme);
    ASSERT_EQ(login.status, 200);
    const auto [code1, code2] = signInThrough(*this, login, scheme);
    // Stops here if the sign-in failed; the checks below would otherwise send an empty code2 and
    // fail for the wrong reason.
    ASSERT_FALSE(code2.empty());

    // The wrong pairs go first: the right pair must still work after them, so a failed try does
    // not use up the codes.
    EXPECT_EQ(call("POST", "/api/desktop/v2/token?code=" + code1 + "&code2=wrong").status, 400);
    EXPECT_EQ(call("POST", "/api/desktop/v2/token?code=wrong&code2=" + code2).status, 400);
    Reply r = call("POST", "/api/desktop/v2/token?code=" + code1 + "&code2=" + code2);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.parsed()["data"]["token"].get<std::string>().rfind("tok-", 0), 0u);
    // The same pair again: a successful exchange has used it up.
    r = call("POST", "/api/desktop/v2/token?code=" + code1 + "&code2=" + code2);
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(r.parsed().contains("data"));
  }
  // A web scheme is refused at the login itself, so no sign-in URL is issued for it.
  EXPECT_EQ(call("GET", "/api/desktop/v2/login?provider=google&redirect=false&scheme=https").status,
            400);
  EXPECT_EQ(call("GET", "/signin?request=unknown").status, 404);
}

TEST_F(DevServerTest, SignInScenarioRefusesOrRewritesTheRedirect) {
  const std::string loginPath =
      "/api/desktop/v2/login?provider=google&redirect=false&scheme=printdriverregistration";
  server_->setScenario({{"signin", {{"status", 403}, {"body", "refused"}}}});
  Reply login = call("GET", loginPath);
  // Empty because the status is 403 instead of 302.
  EXPECT_TRUE(signInThrough(*this, login, "printdriverregistration").second.empty());

  // Here the redirect does happen, but its address carries `state` instead of `code`, so
  // `signInThrough` finds no second code.
  server_->setScenario({{"signin", {{"location", "{scheme}://desktop_registration?state=1"}}}});
  login = call("GET", loginPath);
  EXPECT_TRUE(signInThrough(*this, login, "printdriverregistration").second.empty());
  // Shows that the sign-in page was really requested, so the empty result comes from its answer
  // and not from a request that never arrived.
  const auto last = server_->requests().back();
  EXPECT_EQ(last["path"], "/signin");
}

TEST_F(DevServerTest, DropIsATransportErrorForTheClient) {
  // Placed beside the upload directory so that it does not mix with stored uploads. Its 4 MiB are
  // well over the 1 MiB after which one case drops the connection.
  const auto file = writeRandomFile(server_->uploadDir() + "/../payload", 4 << 20);
  struct Case {
    const char* name;
    json scenario;
    std::string method;
    std::string path;
  };
  // The order matters: the check of the record below takes "upload midway" by its index, 3.
  const std::vector<Case> cases = {
      {"token", {{"token", {{"drop", true}}}}, "POST", "/api/desktop/v2/token"},
      {"user_info",
       {{"user_info", {{"drop", true}, {"delay_ms", 50}}}},
       "GET",
       "/api/session/user_info"},
      {"upload", {{"upload", {{"drop", true}}}}, "PUT", "/upload/dropped"},
      {"upload midway", {{"upload", {{"drop_after_bytes", 1 << 20}}}}, "PUT", "/upload/midway"},
      {"upload at once", {{"upload", {{"drop_after_bytes", 0}}}}, "PUT", "/upload/atonce"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->setScenario(c.scenario);
    Request req{c.method, url(c.path), {}, std::nullopt, {}, server_->caFile()};
    if (c.method == "PUT")
      req.uploadFile = file;
    const Reply r = perform(req);
    EXPECT_NE(r.code, CURLE_OK);
    EXPECT_LT(r.status, 200);  // at most the interim 100 Continue
  }
  const auto recorded = server_->requests();
  // A dropped request is recorded like any other, one entry for each case.
  ASSERT_EQ(recorded.size(), cases.size());
  // The count stops at exactly the 1048576 bytes of the scenario, even if more had already been
  // sent.
  EXPECT_EQ(recorded[3]["body_size"], 1 << 20);
  EXPECT_EQ(recorded[3]["body_complete"], false);
}

TEST_F(DevServerTest, RecordKeepsRequestsButNeverTheToken) {
  const std::string token = "secret-token-7f3a";
  const Reply r = call("POST", "/api/my_prints/v1/upload_target?a=b%20c&d=%26",
                       {"Authorization: Bearer " + token, "Content-Type: application/json",
                        "X-VaporPrint-Client-Version: macos-8.114.511.0"},
                       R"({"file_name":"job.pdf"})");
  ASSERT_EQ(r.code, CURLE_OK);
  call("GET", "/api/session/user_info", {"Authorization: Basic " + token});

  const auto recorded = server_->requests();
  ASSERT_EQ(recorded.size(), 2u);
  const json& first = recorded[0];
  EXPECT_EQ(first["method"], "POST");
  EXPECT_EQ(first["path"], "/api/my_prints/v1/upload_target");
  // The parsed query is percent-decoded, so %20 becomes a space and %26 an ampersand that does not
  // split the parameter; `raw_query` keeps the text as sent.
  EXPECT_EQ(first["query"], (json{{"a", "b c"}, {"d", "&"}}));
  EXPECT_EQ(first["raw_query"], "a=b%20c&d=%26");
  EXPECT_EQ(first["body"], R"({"file_name":"job.pdf"})");
  EXPECT_EQ(first["body_size"], std::string(R"({"file_name":"job.pdf"})").size());
  EXPECT_EQ(first["body_sha256"], DevServerProcess::sha256Hex(R"({"file_name":"job.pdf"})"));
  // Header names are recorded in lower case, whatever the client wrote.
  EXPECT_EQ(first["headers"]["x-vaporprint-client-version"], "macos-8.114.511.0");
  EXPECT_EQ(first["headers"]["content-type"], "application/json");
  // For Bearer the scheme word stays readable and the token alone is hashed, so a test can still
  // check which token was sent. EXPECT_TRUE keeps the compared values out of a failure message.
  EXPECT_TRUE(first["headers"]["authorization"] ==
              "Bearer sha256:" + DevServerProcess::sha256Hex(token));
  // With another scheme the whole header value is hashed, scheme word included.
  EXPECT_TRUE(recorded[1]["headers"]["authorization"] ==
              "sha256:" + DevServerProcess::sha256Hex("Basic " + token));

  // Searches the complete record as text, so a copy of the token in an unexpected field would be
  // found too.
  std::string all;
  for (const auto& line : recorded)
    all += line.dump();
  EXPECT_TRUE(all.find(token) == std::string::npos);

  server_->clearRequests();
  EXPECT_TRUE(server_->requests().empty());
  // Clearing empties the record but does not stop it: the next request is entry one again.
  call("GET", "/api/session/user_info");
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(DevServerTest, UploadIsStoredIdentically) {
  // 7340155 bytes: several megabytes with an odd remainder, so the last block read or written is a
  // partial one.
  const auto file = writeRandomFile(server_->uploadDir() + "/../payload", (7 << 20) + 123);
  const std::string expected = DevServerProcess::sha256Hex(fileContents(file));

  for (const std::string method : {"PUT", "POST"}) {
    SCOPED_TRACE(method);
    // Leaves just this round's upload in the record, as the size check below expects.
    server_->clearRequests();
    const std::string id = "job-" + method;
    const Reply r =
        perform({method, url("/upload/" + id), {}, std::nullopt, file, server_->caFile()});
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    // The last part of the upload URL becomes the file name, here "job-PUT" and "job-POST".
    const auto stored = std::filesystem::path(server_->uploadDir()) / id;
    EXPECT_EQ(DevServerProcess::sha256Hex(fileContents(stored)), expected);
    const auto recorded = server_->requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["body_size"], std::filesystem::file_size(file));
    EXPECT_EQ(recorded[0]["body_sha256"], expected);
    // An uploaded body is recorded by size and hash only, unlike the small JSON bodies of the API
    // calls.
    EXPECT_FALSE(recorded[0].contains("body"));
  }

  server_->setScenario({{"upload", {{"status", 403}, {"body", "no"}}}});
  const Reply r =
      perform({"PUT", url("/upload/refused"), {}, std::nullopt, file, server_->caFile()});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "no");
}

TEST_F(DevServerTest, UploadCancelledMidwayIsRecordedAsIncomplete) {
  const auto file = writeRandomFile(server_->uploadDir() + "/../payload", 32 << 20);
  server_->setScenario({{"upload", {{"delay_ms", 1500}}}});

  CURL* curl = curl_easy_init();
  FILE* in = std::fopen(file.c_str(), "rb");
  const std::string target = url("/upload/cancelled");
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  // libcurl copies string options other than the POST body, so a temporary string will do here.
  curl_easy_setopt(curl, CURLOPT_CAINFO, server_->caFile().c_str());
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, readFile);
  curl_easy_setopt(curl, CURLOPT_READDATA, in);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(32 << 20));
  // libcurl calls the progress function only when this is switched off. A nonzero return from it
  // aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  // Gives up as soon as part of the body is on its way and the server has stopped reading.
  curl_easy_setopt(
      curl, CURLOPT_XFERINFOFUNCTION,
      +[](void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) { return sent > 0 ? 1 : 0; });
  EXPECT_EQ(curl_easy_perform(curl), CURLE_ABORTED_BY_CALLBACK);
  // Closes the connection, which is how the server learns that the rest of the body will not come.
  curl_easy_cleanup(curl);
  std::fclose(in);

  std::vector<json> recorded;
  // The server writes its entry at its own pace after the client has gone, so the record is
  // polled.
  while ((recorded = server_->requests()).empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(recorded[0]["body_complete"], false);
  EXPECT_LT(recorded[0]["body_size"].get<std::uint64_t>(), 32u << 20);

  // The server must go on answering after a broken upload.
  server_->setScenario(json::object());
  EXPECT_EQ(call("GET", "/api/session/user_info").status, 200);
}

TEST_F(DevServerTest, StoppingInterruptsADelayedAnswer) {
  server_->setScenario({{"user_info", {{"delay_ms", 600000}}}});
  Reply reply;
  std::thread client([&] { reply = call("GET", "/api/session/user_info"); });
  // Waits until the request is in the record, which happens before its ten-minute delay is over.
  // The stop then hits a waiting answer, and `call` has finished reading `server_` before it is
  // reset.
  while (server_->requests().empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  server_.reset();  // SIGTERM; returns only once the server has exited
  // `reply` is written by the other thread and may be read only after the join.
  client.join();
  EXPECT_NE(reply.status, 200);
}

// One request over a TLS connection of its own, sent only once `pause` has passed after the
// handshake, as a client does that checks the certificate slowly. The answer's status line, or
// empty.
std::string statusLineAfterPause(int port, const std::string& caFile,
                                 std::chrono::milliseconds pause) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1)
    return {};
  // With this mode a client handshake fails if the server's chain does not lead to the given CA.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Declared before `ssl`, so it is destroyed after it: the SSL object goes first, then its
  // socket, which SSL_set_fd leaves to the caller to close. A failed socket() leaves -1, which is
  // not closed.
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
    if (*p >= 0)
      ::close(*p);
    delete p;
  });
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return {};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 ||
      SSL_set_tlsext_host_name(ssl.get(), "localhost") != 1 || SSL_connect(ssl.get()) != 1)
    return {};
  // The handshake is complete and no request byte has been sent, so the server sees an open but
  // silent connection.
  std::this_thread::sleep_for(pause);
  // "Connection: close" makes the server end the connection after its answer, and that ends the
  // read loop below.
  const std::string request =
      "GET /api/session/user_info HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0)
    return {};
  std::string answer;
  char buffer[4096];
  for (int n; (n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  // If the server closed without answering, this is an empty string.
  return answer.substr(0, answer.find("\r\n"));
}

// Seen failing: the server gave a new connection one second for its first request, while a client
// under Wine took up to two to check the certificate, and then found the connection closed.
TEST_F(DevServerTest, AConnectionsFirstRequestMayComeSecondsAfterTheHandshake) {
  // 2.5 seconds is longer than both times named above.
  EXPECT_EQ(statusLineAfterPause(server_->port(), ca(), std::chrono::milliseconds(2500)),
            "HTTP/1.1 200 OK");
}

// Some verifiers misread ECDSA signatures whose r or s is shorter than the curve's 32 bytes (about
// one in a hundred); every certificate made is signed with full-length values. Seen failing with
// one signature each.
TEST(DevServerCertificates, SignaturesHaveFullLengthValues) {
  const auto root =
      std::filesystem::temp_directory_path() / ("devserver-sigs-" + std::to_string(::getpid()));
  int shortOnes = 0;
  // 300 rounds with two certificates each give 600 signatures. At one short value in a hundred
  // about six would turn up, so a run with none is unlikely to be luck.
  for (int i = 0; i < 300; ++i) {
    // A new directory in each round, because a filled one is reused and would give the same
    // signatures again.
    const auto dir = root / std::to_string(i);
    std::string error;
    const auto paths = devserver::ensureCertificates(dir, error);
    ASSERT_TRUE(paths) << error;
    for (const auto& file : {paths->caCert, paths->serverCert}) {
      std::unique_ptr<FILE, decltype(&std::fclose)> in(std::fopen(file.c_str(), "r"), std::fclose);
      ASSERT_TRUE(in);
      std::unique_ptr<X509, decltype(&X509_free)> cert(
          PEM_read_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
      ASSERT_TRUE(cert);
      const ASN1_BIT_STRING* signature = nullptr;
      X509_get0_signature(&signature, nullptr, cert.get());
      // The signature bits hold a DER sequence of r and s. d2i_ECDSA_SIG moves the pointer it is
      // given, so it gets a local one; the bytes stay owned by `cert`.
      const unsigned char* der = ASN1_STRING_get0_data(signature);
      std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> parsed(
          d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature)), ECDSA_SIG_free);
      ASSERT_TRUE(parsed);
      // BN_num_bytes does not count leading zero bytes, so a value whose top byte is 0 gives 31 or
      // less.
      if (BN_num_bytes(ECDSA_SIG_get0_r(parsed.get())) != 32 ||
          BN_num_bytes(ECDSA_SIG_get0_s(parsed.get())) != 32)
        ++shortOnes;
    }
    std::filesystem::remove_all(dir);
  }
  std::filesystem::remove_all(root);
  EXPECT_EQ(shortOnes, 0);
}

TEST(DevServerCertificates, CertDirIsFilledOnceAndReused) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("devserver-certs-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left, so the first start really
  // has to create the files.
  std::filesystem::remove_all(dir);
  std::string firstCa;
  {
    // The inner scope stops this server before the second one starts on the same directory.
    auto server = DevServerProcess::start(DevServerOptions{dir.string(), {}});
    ASSERT_TRUE(server);
    EXPECT_EQ(server->caFile(), (dir / "ca.pem").string());
    firstCa = fileContents(dir / "ca.pem");
    EXPECT_EQ(std::filesystem::status(dir / "server.key").permissions() &
                  std::filesystem::perms::others_read,
              std::filesystem::perms::none);
  }
  {
    auto server = DevServerProcess::start(DevServerOptions{dir.string(), {}});
    ASSERT_TRUE(server);
    // The same bytes as before mean that the CA was reused, so a client that trusts it need not be
    // set up again.
    EXPECT_EQ(fileContents(dir / "ca.pem"), firstCa);
    const Reply r =
        perform({"GET",
                 "https://localhost:" + std::to_string(server->port()) + "/api/session/user_info",
                 {},
                 std::nullopt,
                 {},
                 server->caFile()});
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
  }
  // A directory passed in is not owned by the process object, so the test removes it.
  std::filesystem::remove_all(dir);
}

TEST(DevServerPublicHost, UrlsNameTheGivenHost) {
  auto server = DevServerProcess::start(DevServerOptions{{}, "localhost"});
  ASSERT_TRUE(server);
  const std::string base = "https://localhost:" + std::to_string(server->port());
  EXPECT_EQ(server->server(), "localhost:" + std::to_string(server->port()));
  const Reply r = perform(
      {"POST", base + "/api/my_prints/v1/upload_target", {}, std::nullopt, {}, server->caFile()});
  ASSERT_EQ(r.code, CURLE_OK);
  // A missing `url` gives an empty string, which fails the check below with a readable message
  // instead of an exception.
  const std::string target = r.parsed()["data"].value("url", "");
  EXPECT_EQ(target.rfind(base + "/upload/", 0), 0u) << target;
}
