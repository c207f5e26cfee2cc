// The service client against the devserver: results, errors, and no secret in any message.
#include "VPAPI.h"
#include "api_probe.h"

#include "DevServerProcess.h"
#include "ScopedEnv.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

using devserver_testing::DevServerProcess;
using nlohmann::json;

namespace {

// The check mark takes three bytes in UTF-8, so the bearer header and the searches for leaked
// secrets also run with bytes outside ASCII.
const std::string kToken = "tok-\xE2\x9C\x93-test";
// The dash must reach the service as its raw UTF-8 bytes and the quotes as \" inside the JSON
// body; the upload_target row of the request shapes spells out that body.
const std::string kFileName = "Quarterly report \xE2\x80\x94 \"final\".pdf";
// The space, slash, plus, equals sign and ampersand would change a query if sent as they stand.
// Unescaped, the ampersand alone would split this code into two parameters.
const std::string kCode1 = "eph code/1+=&x";
const std::string kCode2 = "c2-\xC3\xA9";
// The token as raw bytes, the form in which the upload and user info operations take it.
const std::vector<unsigned char> kTokenBytes(kToken.begin(), kToken.end());

// The tests compare these texts with an error's description for equality, so spelling and
// punctuation count. This one covers requests that were refused before sending, failed in
// transport or ran out of time.
constexpr const char* kContactError = "An error occurred while attempting to contact the server";
// Expected when an answer arrived but its body is no JSON object or array: a web page, an empty
// body, the bare value 42, or nesting that is too deep.
constexpr const char* kNotResponding = "Server is not responding";
// Expected when the body is proper JSON but lacks a needed member or holds it with the wrong type.
constexpr const char* kUnexpected = "An unexpected error occured.";
// The token exchange reports the same situation without the final full stop, so the two constants
// cannot be merged.
constexpr const char* kUnexpectedToken = "An unexpected error occured";
// The type member is judged before method and url: an answer with no data at all also ends here,
// because it has no type equal to "url".
constexpr const char* kNotURL =
    "The upload could not be completed because the upload destination is not a URL";
// Expected once the type is "url" but method or url is missing or no text, and also for a file
// name that is not valid UTF-8.
constexpr const char* kUploadFailed = "The upload could not be completed.";

using test_support::ScopedEnv;

// What one operation handed its handler, with its results as JSON for comparison.
struct Outcome {
  std::optional<VPError> error;
  json results;  // null when no result at all
  // Kept apart from results because two endpoints hand over a pair: with only one half present,
  // results is not null while this stays false, and checkResultOrError then fails with or without
  // an error.
  bool allResults = false;
};

// Gives only a yes or no, so an expectation built on it fails without printing the secret it
// found.
bool mentionsSecret(const std::string& text) {
  for (const std::string* secret : {&kToken, &kCode1, &kCode2})
    if (text.find(*secret) != std::string::npos)
      return true;
  return false;
}

// Judges the contract shared by the five operations. For a login answer with a code but no URL,
// results is an object and allResults is false: without an error the second operand fails, with
// one the null check fails.
void checkResultOrError(const Outcome& outcome) {
  // Either every result and no error, or the error alone.
  EXPECT_TRUE(outcome.error ? outcome.results.is_null() : outcome.allResults);
  if (outcome.error) {
    // Domain and code are the same for each endpoint and cause; what went wrong shows in the
    // description and in the underlying error.
    EXPECT_EQ(outcome.error->domain, "com.corvana.pdes.k4.api");
    EXPECT_EQ(outcome.error->code, 4097);
    // The full description is searched rather than the short one, as it is the text the tests
    // treat as going to the log.
    EXPECT_FALSE(mentionsSecret(outcome.error->fullDescription()));
  }
}

// Runs the operation of one endpoint (named by its scenario key) with the fixed inputs above.
Outcome runOperation(const VPAPI& api, const std::string& endpoint) {
  // The results start as JSON null and a branch fills them only when the handler received
  // something, so null keeps meaning "no result at all".
  Outcome outcome;
  // The name selects the operation here and the answer in the devserver's scenario, so both sides
  // must use the same keys.
  if (endpoint == "registration_servers") {
    // The handler's argument types are written out because awaitHandler cannot deduce them from a
    // lambda. It blocks until the handler is released and itself checks for a single call off this
    // thread.
    auto [listing, error] =
        awaitHandler<std::optional<std::vector<VPRegistrationServer>>, std::optional<VPError>>(
            [&](auto handler) { api.obtainServerListingWithCompletionHandler(handler); });
    outcome.error = error;
    if (listing) {
      // Set to an array before the loop, so that a listing without servers compares as an empty
      // array, a success, and not as null.
      outcome.results = json::array();
      for (const auto& entry : *listing)
        outcome.results.push_back(entry);
      outcome.allResults = true;
    }
  } else if (endpoint == "login") {
    auto [code, loginURL, error] =
        awaitHandler<std::optional<std::string>, std::optional<std::string>,
                     std::optional<VPError>>([&](auto handler) {
          api.requestLoginURLDataForProviderCompletionHandler("google", handler);
        });
    outcome.error = error;
    // One value is enough to build the object, with null for the other; a half-delivered pair thus
    // becomes visible instead of passing as no result.
    if (code || loginURL)
      outcome.results = {{"code", code ? json(*code) : json()},
                         {"login_url", loginURL ? json(*loginURL) : json()}};
    outcome.allResults = code && loginURL;
  } else if (endpoint == "token") {
    auto [token, error] =
        awaitHandler<std::optional<std::string>, std::optional<VPError>>([&](auto handler) {
          api.attemptTokenExchangeWithCode1Code2CompletionHandler(kCode1, kCode2, handler);
        });
    outcome.error = error;
    if (token)
      outcome.results = {{"token", *token}};
    outcome.allResults = token.has_value();
  } else if (endpoint == "upload_target") {
    // The upload target is also a pair, handled as for login: either half makes results non-null,
    // and both are needed for allResults.
    auto [method, url, error] = awaitHandler<std::optional<std::string>, std::optional<std::string>,
                                             std::optional<VPError>>([&](auto handler) {
      api.obtainUploadTargetUsingTokenForFilenameCompletionHandler(kTokenBytes, kFileName, handler);
    });
    outcome.error = error;
    if (method || url)
      outcome.results = {{"method", method ? json(*method) : json()},
                         {"url", url ? json(*url) : json()}};
    outcome.allResults = method && url;
  } else if (endpoint == "user_info") {
    auto [data, error] =
        awaitHandler<std::optional<json>, std::optional<VPError>>([&](auto handler) {
          api.obtainUserInfoUsingTokenWithCompletionHandler(kTokenBytes, handler);
        });
    outcome.error = error;
    // The object is wrapped in a data member, so the expected rows for user info read like the
    // service's answer.
    if (data)
      outcome.results = {{"data", *data}};
    outcome.allResults = data.has_value();
  } else {
    // An unknown name also fails the check below, since the outcome then has neither an error nor
    // a complete result.
    ADD_FAILURE() << "no operation for " << endpoint;
  }
  // Run here so that tests which look only at one detail of an outcome still check the whole
  // contract, including that no secret shows in the error.
  checkResultOrError(outcome);
  return outcome;
}

// Each name must have a branch in runOperation; a new endpoint needs both, and the loops over this
// list then cover it.
const std::vector<std::string> kEndpoints = {"registration_servers", "login", "token",
                                             "upload_target", "user_info"};

// Finds a loopback port on which nothing listens: the kernel picks a free one at bind, getsockname
// reads it back, and the socket is closed again.
int unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port in the bind request is 0, which asks the kernel to choose.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Stays -1 when the socket, the bind or the name lookup fails; the caller must check for a
  // positive port.
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0)
    ::close(fd);  // bound but never listening: connections are refused
  return port;
}

// One devserver process serves the whole suite, while the trust setting belongs to a single test.
// Answers and recorded requests live in the shared server, so a test must set or clear what it
// depends on.
class VPAPIService : public testing::Test {
 protected:
  static void SetUpTestSuite() { devServer_ = DevServerProcess::start(); }
  static void TearDownTestSuite() { devServer_.reset(); }

  void SetUp() override {
    // A fatal failure in SetUp keeps googletest from running the test body, so no test goes on to
    // use a server that is not there.
    ASSERT_TRUE(devServer_) << "the devserver did not start";
    // Makes the client trust the devserver's own certificate authority. The optional delays this
    // until the server is known to run, and the setting lasts as long as this fixture object,
    // which googletest creates anew for each test.
    trust_.emplace("CURL_CA_BUNDLE", devServer_->caFile().c_str());
    // The devserver exchanges only code pairs it issued; these tests send their own.
    devServer_->setScenario({{"token", {{"json", {{"data", {{"token", "tok-any"}}}}}}}});
    // Request counts in the tests start from zero only because of this; the server would otherwise
    // still hold those of the previous test.
    devServer_->clearRequests();
  }

  const DevServerProcess& dev() const { return *devServer_; }
  // Returned by value. Several tests start an operation on this temporary, which is destroyed when
  // the call returns, before the answer is in; an operation must therefore not depend on its VPAPI
  // object staying alive.
  VPAPI api() const { return VPAPI(devServer_->server()); }
  // The entry describes the answer: json or body with content_type, an optional status, or a
  // disturbance such as delay_ms, drop or endless.
  void setAnswer(const std::string& endpoint, const json& entry) const {
    devServer_->setScenario({{endpoint, entry}});
  }

  // Static, because SetUpTestSuite and TearDownTestSuite run without a fixture object.
  static inline std::unique_ptr<DevServerProcess> devServer_;
  std::optional<ScopedEnv> trust_;
};

// --- Requests as they reach the service ---

struct RequestShape {
  std::string endpoint;
  std::string method;
  std::string path;
  // The parameters after decoding. An object cannot show a repeated name, which is why the test
  // also counts the pairs in the raw query.
  json query;
  // Without a value the header must be absent, not merely empty.
  std::optional<std::string> contentType;
  bool bearer = false;
  // Compared as exact bytes, so member order, spacing and escaping of the JSON body are part of
  // the expectation.
  std::string body;
};

// Covers what the service sees for each operation: method, path, query, headers and body. The
// answers matter here only in that they must succeed.
TEST_F(VPAPIService, EachEndpointSendsItsRequestShape) {
  const RequestShape shapes[] = {
      {"registration_servers", "GET", "/api/mobile/v2/registration_servers", json::object(),
       std::nullopt, false, ""},
      {"login",
       "GET",
       "/api/desktop/v2/login",
       {{"provider", "google"}, {"redirect", "false"}, {"scheme", "printdriverregistration"}},
       std::nullopt,
       false,
       ""},
      {"token",
       "POST",
       "/api/desktop/v2/token",
       {{"code", kCode1}, {"code2", kCode2}},
       std::nullopt,
       false,
       ""},
      {"upload_target", "POST", "/api/my_prints/v1/upload_target", json::object(),
       "application/json", true,
       "{\"file_name\":\"Quarterly report \xE2\x80\x94 \\\"final\\\".pdf\"}"},
      {"user_info", "GET", "/api/session/user_info", json::object(), "application/json", true, ""},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.endpoint);
    // The server keeps requests across rounds; without this the second shape would already find
    // two.
    devServer_->clearRequests();
    const Outcome outcome = runOperation(api(), shape.endpoint);
    EXPECT_FALSE(outcome.error.has_value());

    const auto requests = dev().requests();
    // A single request per operation also rules out a repeated attempt or a preliminary request.
    ASSERT_EQ(requests.size(), 1u);
    const json& request = requests.front();
    EXPECT_EQ(request["method"], shape.method);
    EXPECT_EQ(request["path"], shape.path);
    // Codes are compared, never printed.
    EXPECT_TRUE(request["query"] == shape.query);
    const std::string rawQuery = request["raw_query"];
    // Pairs are the ampersands plus one. For the token request one separator gives 2; if the
    // ampersand inside kCode1 went out unescaped there would be two and the count would be 3.
    const auto pairs = rawQuery.empty() ? 0 : std::count(rawQuery.begin(), rawQuery.end(), '&') + 1;
    EXPECT_EQ(pairs, static_cast<long>(shape.query.size()));

    const json& headers = request["headers"];
    // Repeated headers are recorded joined, so this also proves there is only one.
    EXPECT_EQ(headers.value("x-vaporprint-client-version", ""), "macos-8.114.511.0");
    if (shape.contentType) {
      EXPECT_EQ(headers.value("content-type", ""), *shape.contentType);
    } else {
      EXPECT_FALSE(headers.contains("content-type"));
    }
    // The devserver records a SHA-256 digest in place of the bearer token, so the expected value
    // is built from the same digest and no token appears in a failure message.
    if (shape.bearer) {
      EXPECT_EQ(headers.value("authorization", ""),
                "Bearer sha256:" + DevServerProcess::sha256Hex(kToken));
    } else {
      EXPECT_FALSE(headers.contains("authorization"));
    }
    // libcurl can add an Expect header to a request with a body by itself, so its absence has to
    // be checked.
    EXPECT_FALSE(headers.contains("expect"));
    EXPECT_FALSE(headers.contains("cookie"));
    // The fallback "-" matches none of the shapes, so a record without a body member fails even
    // where an empty body is expected.
    EXPECT_TRUE(request.value("body", std::string("-")) == shape.body);
    EXPECT_EQ(request["body_sha256"], DevServerProcess::sha256Hex(shape.body));
  }
}

// The scheme decides which application the browser's redirect opens. The word is searched anywhere
// in the server string and with exact case: "xquorvelx" selects it, "Quorvel" does not.
TEST_F(VPAPIService, LoginSchemeFollowsQuorvelInServerString) {
  const std::string port = std::to_string(dev().port());
  const std::pair<std::string, std::string> cases[] = {
      // The port's trailing letters are ignored, which lets the server string carry the word.
      {"127.0.0.1:" + port + "quorvel", "quorvel"},
      {"127.0.0.1:" + port + "xquorvelx", "quorvel"},
      {"127.0.0.1:" + port + "Quorvel", "printdriverregistration"},
      {"127.0.0.1:" + port, "printdriverregistration"},
  };
  for (const auto& [server, scheme] : cases) {
    SCOPED_TRACE(server);
    devServer_->clearRequests();
    // The request still arrives at the devserver in the cases with trailing letters, so the test
    // sees the scheme actually sent and not just a computed URL.
    const Outcome outcome = runOperation(VPAPI(server), "login");
    EXPECT_FALSE(outcome.error.has_value());
    const auto requests = dev().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front()["query"].value("scheme", ""), scheme);
  }
}

// A caller's prepared request may bring its own headers, but the version header must be the
// client's: the forged value is replaced rather than sent beside the right one.
TEST_F(VPAPIService, PreparedRequestGetsExactlyOneVersionHeader) {
  // Dereferenced without a check, as the running devserver's own address is expected to be
  // accepted.
  const std::string url = *VPAPI::URLWithServerPath(dev().server(), "/api/session/user_info");
  VPURLRequest request{
      "GET", url, {{"X-VaporPrint-Client-Version", "forged"}, {"X-Extra", "kept"}}, std::nullopt};
  auto [value, error] = awaitHandler<std::optional<json>, std::optional<VPError>>(
      [&](auto handler) { api().performURLRequestReturningJSONWithHandler(request, handler); });
  EXPECT_FALSE(error.has_value());
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(value->contains("data"));

  const auto requests = dev().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.front()["headers"].value("x-vaporprint-client-version", ""),
            "macos-8.114.511.0");
  // Shows that the replacement touches the version header alone and leaves the caller's other
  // header in place.
  EXPECT_EQ(requests.front()["headers"].value("x-extra", ""), "kept");
}

// --- Answers and how they are judged ---

struct AnswerCase {
  std::string name;
  std::string endpoint;
  json entry;
  // When set, it must equal the outer error's description.
  std::optional<std::string> error;  // nullopt: success with `results`
  // Compared only for a success; rows that expect an error leave it null.
  json results = nullptr;
  // True where a lower layer failed, in transport or in parsing the body. An answer that parses
  // but lacks a member has no underlying error, and the test checks that absence too.
  bool underlying = false;
  // Without a value the code is not checked, so a row names it only where the exact cause matters.
  std::optional<long> underlyingCode = std::nullopt;
};

// Builds the table for AnswersAreJudgedByTheirBody, grouped by endpoint. Across the groups, a
// status of 500 does not turn a complete body into a failure, a missing or wrongly typed member
// does, and an unusable body or connection adds an underlying error.
std::vector<AnswerCase> answerCases() {
  const json html = {{"body", "<html><body>Welcome</body></html>"}};
  const json empty = {{"body", ""}};
  // Valid JSON, yet neither an object nor an array, so it is judged like a web page and not like
  // an answer with a missing member.
  const json bare = {{"body", "42"}, {"content_type", "application/json"}};
  const json drop = {{"drop", true}};
  // Varies the login URL alone, with a valid code beside it, so a refusal can only come from the
  // URL. The rows accept https in any case and refuse http, file, smb, ftp, ldap and sftp.
  const auto loginURL = [](const char* url) {
    return json{{"json", {{"data", {{"code", "eph-9"}, {"login_url", url}}}}}};
  };
  // 80 KB of nested arrays, as once sent to the plug-in.
  const std::string deep = std::string(40000, '[') + std::string(40000, ']');
  // Trailing fields may be left out of a row. In the listing whose XX entry is the number 5, only
  // that entry is dropped and the US one survives; one unusable address does not fail the whole
  // listing.
  std::vector<AnswerCase> cases = {
      // Server listing
      {"listing: three servers, in the order sent",
       "registration_servers",
       // A text body: the scenario's own JSON objects would reach the client sorted.
       {{"body", R"({"data":{"servers":{"US":"us.example.test","EU":"eu.example.test:444",)"
                 R"("JP":"jp.example.test"}}})"},
        {"content_type", "application/json"}},
       std::nullopt,
       json::array({{{"address", "us.example.test"}, {"code", "US"}},
                    {{"address", "eu.example.test:444"}, {"code", "EU"}},
                    {{"address", "jp.example.test"}, {"code", "JP"}}})},
      {"listing: no servers",
       "registration_servers",
       {{"json", {{"data", {{"servers", json::object()}}}}}},
       std::nullopt,
       json::array()},
      {"listing: entry without text address left out",
       "registration_servers",
       {{"json", {{"data", {{"servers", {{"US", "us.example.test"}, {"XX", 5}}}}}}}},
       std::nullopt,
       json::array({{{"address", "us.example.test"}, {"code", "US"}}})},
      {"listing: status 500 with members",
       "registration_servers",
       {{"status", 500}, {"json", {{"data", {{"servers", {{"US", "us.example.test"}}}}}}}},
       std::nullopt,
       json::array({{{"address", "us.example.test"}, {"code", "US"}}})},
      {"listing: no data",
       "registration_servers",
       {{"json", {{"servers", {{"US", "u"}}}}}},
       kUnexpected},
      {"listing: no servers member",
       "registration_servers",
       {{"json", {{"data", json::object()}}}},
       kUnexpected},
      {"listing: servers is an array",
       "registration_servers",
       {{"json", {{"data", {{"servers", json::array({"us.example.test"})}}}}}},
       kUnexpected},
      {"listing: data is an array",
       "registration_servers",
       {{"json", {{"data", json::array()}}}},
       kUnexpected},
      {"listing: top-level array",
       "registration_servers",
       {{"json", json::array({1, 2})}},
       kUnexpected},
      {"listing: HTML page", "registration_servers", html, kNotResponding, nullptr, true},
      {"listing: empty body", "registration_servers", empty, kNotResponding, nullptr, true},
      {"listing: bare JSON value", "registration_servers", bare, kNotResponding, nullptr, true},
      {"listing: dropped connection", "registration_servers", drop, kContactError, nullptr, true},
      {"listing: no answer within the time-out",
       "registration_servers",
       {{"delay_ms", 30000}},
       kContactError,
       nullptr,
       true,
       CURLE_OPERATION_TIMEDOUT},
      {"listing: body without end",
       "registration_servers",
       {{"endless", true}},
       kContactError,
       nullptr,
       true,
       CURLE_FILESIZE_EXCEEDED},

      // Login URL
      {"login: code and URL",
       "login",
       {{"json",
         {{"data", {{"code", "eph-9"}, {"login_url", "https://signin.example.test/a?b=c"}}}}}},
       std::nullopt,
       {{"code", "eph-9"}, {"login_url", "https://signin.example.test/a?b=c"}}},
      {"login: status 500 with members",
       "login",
       {{"status", 500},
        {"json", {{"data", {{"code", "eph-9"}, {"login_url", "https://s.example.test/"}}}}}},
       std::nullopt,
       {{"code", "eph-9"}, {"login_url", "https://s.example.test/"}}},
      {"login: no code",
       "login",
       {{"json", {{"data", {{"login_url", "https://s.example.test/"}}}}}},
       kUnexpected},
      {"login: no login_url", "login", {{"json", {{"data", {{"code", "eph-9"}}}}}}, kUnexpected},
      {"login: login_url not a URL",
       "login",
       {{"json", {{"data", {{"code", "eph-9"}, {"login_url", "not a url"}}}}}},
       kUnexpected},
      {"login: login_url a number",
       "login",
       {{"json", {{"data", {{"code", "eph-9"}, {"login_url", 7}}}}}},
       kUnexpected},
      {"login: login_url over http", "login", loginURL("http://s.example.test/"), kUnexpected},
      {"login: login_url a file", "login", loginURL("file:///home/user/.bashrc"), kUnexpected},
      {"login: login_url a share", "login", loginURL("smb://s.example.test/share"), kUnexpected},
      {"login: login_url over ftp", "login", loginURL("ftp://s.example.test/x"), kUnexpected},
      {"login: login_url a directory", "login", loginURL("ldap://s.example.test/o=x"), kUnexpected},
      {"login: login_url over sftp", "login", loginURL("sftp://s.example.test/x"), kUnexpected},
      {"login: login_url in capitals",
       "login",
       loginURL("HTTPS://S.example.test/"),
       std::nullopt,
       {{"code", "eph-9"}, {"login_url", "HTTPS://S.example.test/"}}},
      {"login: code a number",
       "login",
       {{"json", {{"data", {{"code", 9}, {"login_url", "https://s.example.test/"}}}}}},
       kUnexpected},
      {"login: HTML page", "login", html, kNotResponding, nullptr, true},

      // Token exchange
      {"token: token",
       "token",
       {{"json", {{"data", {{"token", "T0K3N"}}}}}},
       std::nullopt,
       {{"token", "T0K3N"}}},
      {"token: status 500 with token",
       "token",
       {{"status", 500}, {"json", {{"data", {{"token", "T0K3N"}}}}}},
       std::nullopt,
       {{"token", "T0K3N"}}},
      {"token: no token", "token", {{"json", {{"data", json::object()}}}}, kUnexpectedToken},
      {"token: token a number",
       "token",
       {{"json", {{"data", {{"token", 12345}}}}}},
       kUnexpectedToken},
      {"token: data a text", "token", {{"json", {{"data", "T0K3N"}}}}, kUnexpectedToken},
      {"token: empty body", "token", empty, kNotResponding, nullptr, true},
      {"token: dropped connection", "token", drop, kContactError, nullptr, true},

      // Upload target
      {"upload: target",
       "upload_target",
       {{"json",
         {{"data", {{"type", "url"}, {"method", "PUT"}, {"url", "https://up.example.test/j/1"}}}}}},
       std::nullopt,
       {{"method", "PUT"}, {"url", "https://up.example.test/j/1"}}},
      {"upload: status 500 with members",
       "upload_target",
       {{"status", 500}, {"json", {{"data", {{"type", "url"}, {"method", "POST"}, {"url", "u"}}}}}},
       std::nullopt,
       {{"method", "POST"}, {"url", "u"}}},
      {"upload: type is not url",
       "upload_target",
       {{"json",
         {{"data", {{"type", "form"}, {"method", "PUT"}, {"url", "https://up.example.test/"}}}}}},
       kNotURL},
      {"upload: type differs in case",
       "upload_target",
       {{"json",
         {{"data", {{"type", "URL"}, {"method", "PUT"}, {"url", "https://up.example.test/"}}}}}},
       kNotURL},
      {"upload: no type",
       "upload_target",
       {{"json", {{"data", {{"method", "PUT"}, {"url", "https://up.example.test/"}}}}}},
       kNotURL},
      {"upload: type a number",
       "upload_target",
       {{"json",
         {{"data", {{"type", 1}, {"method", "PUT"}, {"url", "https://up.example.test/"}}}}}},
       kNotURL},
      {"upload: no data", "upload_target", {{"json", json::object()}}, kNotURL},
      {"upload: no method",
       "upload_target",
       {{"json", {{"data", {{"type", "url"}, {"url", "https://up.example.test/"}}}}}},
       kUploadFailed},
      {"upload: no url",
       "upload_target",
       {{"json", {{"data", {{"type", "url"}, {"method", "PUT"}}}}}},
       kUploadFailed},
      {"upload: url an object",
       "upload_target",
       {{"json", {{"data", {{"type", "url"}, {"method", "PUT"}, {"url", json::object()}}}}}},
       kUploadFailed},
      {"upload: HTML page with status 200",
       "upload_target",
       {{"status", 200}, {"body", "<html></html>"}},
       kNotResponding,
       nullptr,
       true},
      {"upload: dropped connection", "upload_target", drop, kContactError, nullptr, true},

      // User info
      {"user info: data",
       "user_info",
       {{"json", {{"data", {{"email", "a@example.test"}, {"name", "A"}}}}}},
       std::nullopt,
       {{"data", {{"email", "a@example.test"}, {"name", "A"}}}}},
      {"user info: status 500 with data",
       "user_info",
       {{"status", 500}, {"json", {{"data", {{"email", "b@x.test"}}}}}},
       std::nullopt,
       {{"data", {{"email", "b@x.test"}}}}},
      {"user info: no data", "user_info", {{"json", {{"error", "expired"}}}}, kUnexpected},
      {"user info: data an array",
       "user_info",
       {{"json", {{"data", json::array({"a@example.test"})}}}},
       kUnexpected},
      {"user info: empty body", "user_info", empty, kNotResponding, nullptr, true},
      {"user info: nested deeper than any answer",
       "user_info",
       {{"body", R"({"data":{"email":"a@example.test","x":)" + deep + "}}"},
        {"content_type", "application/json"}},
       kNotResponding,
       nullptr,
       true,
       103},
      {"listing: nested deeper than any answer",
       "registration_servers",
       {{"body", "[" + deep + "]"}, {"content_type", "application/json"}},
       kNotResponding,
       nullptr,
       true,
       103},
  };
  return cases;
}

// Runs each row of the table through the real client and server. The stalled row waits 30000 ms on
// the server's side against a limit of 5000 ms here, so it must end as a time-out.
TEST_F(VPAPIService, AnswersAreJudgedByTheirBody) {
  // Short enough for the stalled answer's row, long for every other.
  const ScopedEnv timeout("CLOUDREG_HTTP_TIMEOUT_MS", "5000");
  for (const auto& c : answerCases()) {
    SCOPED_TRACE(c.name);
    setAnswer(c.endpoint, c.entry);
    const Outcome outcome = runOperation(api(), c.endpoint);
    if (c.error) {
      // Fatal because the next lines read the error; it ends the test at this row, and the trace
      // above names which one.
      ASSERT_TRUE(outcome.error.has_value());
      EXPECT_EQ(outcome.error->description, *c.error);
      // Compares presence in both directions: an unexpected underlying error fails a row just as a
      // missing one does.
      EXPECT_EQ(outcome.error->underlying != nullptr, c.underlying);
      if (c.underlyingCode && outcome.error->underlying) {
        EXPECT_EQ(outcome.error->underlying->code, *c.underlyingCode);
      }
    } else {
      EXPECT_FALSE(outcome.error.has_value());
      // Fixture values, but results may hold a token: compare without printing.
      EXPECT_TRUE(outcome.results == c.results);
    }
  }
}

// An answer without a result still tells the status (when not a success) and the service's own
// message, on every endpoint; a success's body alone decides as before.
TEST_F(VPAPIService, FailedAnswersCarryTheirStatusAndTheServicesMessage) {
  // One answer that holds no usable result for any endpoint, with the status and message the error
  // should carry.
  struct Case {
    const char* name;
    json entry;
    // 0 stands for a successful status, which the error does not report.
    long status;
    std::string message;
  };
  // The message is taken from a message member, from error.message or from error itself when that
  // is a text. A line feed in it comes back as a space, as "bad\ncode" becomes "bad code".
  const Case cases[] = {
      {"maintenance page",
       {{"status", 503}, {"body", "<html>maintenance</html>"}, {"content_type", "text/html"}},
       503,
       ""},
      {"message member",
       {{"status", 500}, {"json", {{"message", "Database is down"}}}},
       500,
       "Database is down"},
      {"error object",
       {{"status", 400}, {"json", {{"error", {{"message", "bad\ncode"}}}}}},
       400,
       "bad code"},
      {"error text", {{"status", 401}, {"json", {{"error", "expired"}}}}, 401, "expired"},
      {"a success without the result",
       {{"json", {{"message", "nothing here"}}}},
       0,
       "nothing here"},
  };
  // Each of the five answers is given on each of the five endpoints, 25 operations in all, since
  // this part of the error must not depend on the operation.
  for (const auto& endpoint : kEndpoints) {
    for (const auto& c : cases) {
      SCOPED_TRACE(endpoint + std::string(": ") + c.name);
      setAnswer(endpoint, c.entry);
      const Outcome outcome = runOperation(api(), endpoint);
      ASSERT_TRUE(outcome.error.has_value());
      EXPECT_EQ(outcome.error->httpStatus, c.status);
      EXPECT_EQ(outcome.error->serviceMessage, c.message);
      const std::string logged = outcome.error->fullDescription();
      // Compares positions in the text. If the first "HTTPStatus=" were followed by a number other
      // than the expected 503, the two searches would differ; for status 0 the marker must not
      // occur at all.
      EXPECT_EQ(
          logged.find("HTTPStatus="),
          c.status ? logged.find("HTTPStatus=" + std::to_string(c.status)) : std::string::npos);
    }
  }
}

// Leaves the answers to the devserver's defaults, apart from the token answer that SetUp provides,
// and so checks that client and server agree without a tailored scenario.
TEST_F(VPAPIService, DefaultAnswersOfTheServiceSucceed) {
  for (const auto& endpoint : kEndpoints) {
    SCOPED_TRACE(endpoint);
    EXPECT_FALSE(runOperation(api(), endpoint).error.has_value());
  }
}

TEST_F(VPAPIService, ManyRequestsInFlightEachGetTheirAnswer) {
  // Holds back each answer briefly, so that the requests started in the loop below overlap.
  setAnswer("registration_servers", {{"delay_ms", 50}});
  const VPAPI client = api();
  // Probes are used directly because awaitHandler waits for one operation before the next could
  // start.
  std::vector<std::unique_ptr<
      HandlerProbe<std::optional<std::vector<VPRegistrationServer>>, std::optional<VPError>>>>
      probes;
  for (int i = 0; i < 8; ++i) {
    probes.push_back(std::make_unique<HandlerProbe<std::optional<std::vector<VPRegistrationServer>>,
                                                   std::optional<VPError>>>());
    // Returns before the answer is in; only the handler's copies held by the operation keep the
    // probe unreleased.
    client.obtainServerListingWithCompletionHandler(probes.back()->handler());
  }
  for (auto& probe : probes) {
    // Must come before the count: only after the last copy of the handler is gone can the number
    // of calls no longer change.
    ASSERT_TRUE(probe->waitUntilReleased());
    EXPECT_EQ(probe->calls(), 1);
    EXPECT_FALSE(probe->ranOnCaller());
    const auto [listing, error] = probe->values();
    EXPECT_FALSE(error.has_value());
    ASSERT_TRUE(listing.has_value());
    // The default listing of the devserver has two servers.
    EXPECT_EQ(listing->size(), 2u);
  }
  // Eight operations must give eight requests: none shared between callers and none sent twice.
  EXPECT_EQ(dev().requests().size(), 8u);
}

// --- Transport failures and trust ---

TEST_F(VPAPIService, TrustComesFromCurlCABundleThenSSLCertFile) {
  const std::string ca = dev().caFile();
  // A path beside the real certificate file that is meant not to exist; it shows which of the two
  // variables was read.
  const std::string missing = ca + ".missing";
  struct TrustCase {
    const char* name;
    // Without a value the variable is unset, while an empty text leaves it set but empty. The
    // table needs both, as an empty CURL_CA_BUNDLE must let SSL_CERT_FILE count.
    std::optional<std::string> curlCABundle;
    std::optional<std::string> sslCertFile;
    bool trusted;
  };
  const TrustCase cases[] = {
      {"CURL_CA_BUNDLE names the CA", ca, std::nullopt, true},
      {"SSL_CERT_FILE names the CA", std::nullopt, ca, true},
      {"CURL_CA_BUNDLE wins over SSL_CERT_FILE", ca, missing, true},
      {"SSL_CERT_FILE is not read when CURL_CA_BUNDLE is set", missing, ca, false},
      {"empty CURL_CA_BUNDLE falls through", std::string(), ca, true},
      {"neither set: system trust only", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devServer_->clearRequests();
    // Replaces the fixture's own CURL_CA_BUNDLE for this round; otherwise the devserver would be
    // trusted in every case.
    ScopedEnv bundle("CURL_CA_BUNDLE", c.curlCABundle ? c.curlCABundle->c_str() : nullptr);
    ScopedEnv certFile("SSL_CERT_FILE", c.sslCertFile ? c.sslCertFile->c_str() : nullptr);
    // These two requests carry the sign-in codes and the bearer token, which must not go out over
    // an untrusted connection.
    for (const auto& endpoint : {std::string("token"), std::string("upload_target")}) {
      SCOPED_TRACE(endpoint);
      const Outcome outcome = runOperation(api(), endpoint);
      if (c.trusted) {
        EXPECT_FALSE(outcome.error.has_value());
        continue;
      }
      ASSERT_TRUE(outcome.error.has_value());
      EXPECT_EQ(outcome.error->description, kContactError);
      ASSERT_TRUE(outcome.error->underlying);
      EXPECT_EQ(outcome.error->underlying->domain, "com.corvana.pdes.k4.urlsession");
    }
    // An error alone would not show that nothing was sent. The empty record does: the connection
    // has to fail before the request with its codes or token leaves.
    if (!c.trusted) {
      EXPECT_TRUE(dev().requests().empty()) << "a request passed an untrusted connection";
    }
  }
}

TEST_F(VPAPIService, UntrustedCertificateIsAVerificationFailure) {
  // With both variables unset only the system's trust remains, and that does not include the
  // devserver's certificate authority.
  ScopedEnv bundle("CURL_CA_BUNDLE", nullptr);
  ScopedEnv certFile("SSL_CERT_FILE", nullptr);
  const Outcome outcome = runOperation(api(), "registration_servers");
  ASSERT_TRUE(outcome.error.has_value());
  ASSERT_TRUE(outcome.error->underlying);
  EXPECT_EQ(outcome.error->underlying->code, 60);  // CURLE_PEER_FAILED_VERIFICATION
}

TEST_F(VPAPIService, UnreachablePortIsAContactError) {
  // A refused connection fails at once, so the test does not have to wait for a time-out.
  const int port = unusedPort();
  ASSERT_GT(port, 0);
  const VPAPI client("127.0.0.1:" + std::to_string(port));
  for (const auto& endpoint : kEndpoints) {
    SCOPED_TRACE(endpoint);
    const Outcome outcome = runOperation(client, endpoint);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->description, kContactError);
    ASSERT_TRUE(outcome.error->underlying);
    EXPECT_EQ(outcome.error->underlying->code, 7);  // CURLE_COULDNT_CONNECT
  }
}

// --- Requests that are never sent ---

TEST_F(VPAPIService, UnsafeServerStringFailsWithoutTraffic) {
  // A working address is the base of most candidates. If the client trimmed or ignored the extra
  // part, the request would succeed and show up in the server's record.
  const std::string server = dev().server();
  const std::string unsafe[] = {
      server + "/api", "user@" + server,      "https://" + server,
      server + "?x=1", server + "#f",         " " + server,
      server + " ",    "evil.test@" + server, "",
  };
  for (const auto& candidate : unsafe) {
    SCOPED_TRACE(candidate);
    for (const auto& endpoint : kEndpoints) {
      SCOPED_TRACE(endpoint);
      // Each operation must refuse the string itself and still report through its handler, off the
      // caller's thread, as for a failed connection.
      const Outcome outcome = runOperation(VPAPI(candidate), endpoint);
      ASSERT_TRUE(outcome.error.has_value());
      EXPECT_EQ(outcome.error->description, kContactError);
      ASSERT_TRUE(outcome.error->underlying);
      EXPECT_EQ(outcome.error->underlying->description, "The server address is invalid");
    }
    // The same refusal on the lower-level call: URLWithServerPath gives no URL for such a string,
    // and passing that empty optional on must end in an error and not in a request.
    auto [value, error] =
        awaitHandler<std::optional<json>, std::optional<VPError>>([&](auto handler) {
          api().performHTTPMethodToURLReturningJSONWithHandler(
              "GET", VPAPI::URLWithServerPath(candidate, "/api/session/user_info"), handler);
        });
    EXPECT_FALSE(value.has_value());
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->description, kContactError);
  }
  // Checked once for all nine strings, each tried with five operations and the direct call, so 54
  // attempts must leave no request behind.
  EXPECT_TRUE(dev().requests().empty());
}

TEST_F(VPAPIService, UnsendableTokenOrFileNameFailsWithoutTraffic) {
  // Copied unchecked into the Authorization header, the line break would end that header and start
  // a second one.
  const std::string crlf = "tok\r\nX-Injected: 1";
  // The bytes FF and FE do not occur in valid UTF-8.
  const std::string notUTF8 = "tok\xFF\xFE";
  struct Case {
    const char* name;
    std::string token;
    std::string fileName;
    std::string uploadError;
    // User info sends the token but no file name, so only a bad token can make it fail.
    bool userInfoFails;
  };
  // In the file names, C3 announces a second byte but a parenthesis follows, and ED A0 80 would
  // encode a surrogate, which UTF-8 does not allow. Either makes the name unfit for the JSON body.
  const Case cases[] = {
      {"token with a line break", crlf, "job.pdf", kContactError, true},
      {"token not UTF-8", notUTF8, "job.pdf", kContactError, true},
      {"file name not UTF-8", kToken, "job\xC3(.pdf", kUploadFailed, false},
      {"file name with a surrogate", kToken, "job\xED\xA0\x80.pdf", kUploadFailed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devServer_->clearRequests();
    const std::vector<unsigned char> token(c.token.begin(), c.token.end());
    auto [method, url, error] = awaitHandler<std::optional<std::string>, std::optional<std::string>,
                                             std::optional<VPError>>([&](auto handler) {
      api().obtainUploadTargetUsingTokenForFilenameCompletionHandler(token, c.fileName, handler);
    });
    EXPECT_FALSE(method.has_value());
    EXPECT_FALSE(url.has_value());
    ASSERT_TRUE(error.has_value());
    // The text tells the two causes apart: a bad token counts as failing to contact the server, a
    // bad file name as a failed upload.
    EXPECT_EQ(error->description, c.uploadError);
    EXPECT_TRUE(error->underlying);
    // Tested as a plain condition, so a leaked token would fail the test without being printed by
    // it.
    EXPECT_TRUE(error->fullDescription().find(c.token) == std::string::npos);

    // The same token goes through the operation without a file name, which separates the token's
    // effect from the name's.
    auto [data, infoError] = awaitHandler<std::optional<json>, std::optional<VPError>>(
        [&](auto handler) { api().obtainUserInfoUsingTokenWithCompletionHandler(token, handler); });
    EXPECT_EQ(infoError.has_value(), c.userInfoFails);
    EXPECT_EQ(data.has_value(), !c.userInfoFails);
    const auto requests = dev().requests();
    // With a good token the one request is the user info call that succeeded, so the upload target
    // call sent nothing; with a bad token neither did.
    EXPECT_EQ(requests.size(), c.userInfoFails ? 0u : 1u);
  }
}

// A prepared request comes from the caller in finished form, so its URL, method and headers have
// to be checked before anything is sent.
TEST_F(VPAPIService, PreparedRequestThatCannotBeSentFailsWithoutTraffic) {
  const std::string url = *VPAPI::URLWithServerPath(dev().server(), "/api/session/user_info");
  // One defect per row: http in place of https, no URL at all, a line break in the method, a space
  // in a header name, and a line feed in a header value. The last three would alter the request's
  // own lines if they went out.
  const VPURLRequest requests[] = {
      {"GET", "http://" + dev().server() + "/api/session/user_info", {}, std::nullopt},
      {"GET", "not a url", {}, std::nullopt},
      {"GET / HTTP/1.1\r\nX:", url, {}, std::nullopt},
      {"GET", url, {{"X-Bad Name", "v"}}, std::nullopt},
      {"GET", url, {{"X-Value", "a\nb"}}, std::nullopt},
  };
  for (const auto& request : requests) {
    auto [value, error] = awaitHandler<std::optional<json>, std::optional<VPError>>(
        [&](auto handler) { api().performURLRequestReturningJSONWithHandler(request, handler); });
    EXPECT_FALSE(value.has_value());
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->description, kContactError);
    EXPECT_TRUE(error->underlying);
  }
  // The handlers have all been released by now, so a request sent despite its error would already
  // have been started.
  EXPECT_TRUE(dev().requests().empty());
}

}  // namespace
