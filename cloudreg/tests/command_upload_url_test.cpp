// Runs the cloudreg binary the way an outside caller does, against a real keyring and the
// devserver.
#include "VPTokenStore.h"

#include "ChildProcess.h"
#include "DevServerProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using devserver_testing::DevServerProcess;

// Tests --generate-upload-url by running the binary against a registration in the keyring and a
// local devserver. The fixture clears the registration and starts a new server for each test;
// registerWith then stores the token with a server address, setScenario may change the server's
// answer, and run starts the command. The stored registration is how the command learns which
// server to ask, so it must be written before run. Afterwards the tests compare the exit status,
// the output and the requests the server recorded. Exit status 1 stands for no usable registration
// and 2 for a failure after that.
const std::string kToken = "tok-3f9a-secret-value";
// Initialised after kToken because it is computed from it; the order of the two definitions
// matters.
const std::string kTokenHash = DevServerProcess::sha256Hex(kToken);

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// env: variables to set (empty value = unset). stdoutFile: standard output goes there instead of
// being captured.
RunResult runCloudreg(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env,
                      const std::optional<fs::path>& stdoutFile = std::nullopt) {
  test_support::ChildOptions options;
  options.argv = {CLOUDREG_PATH};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  for (const auto& [name, value] : env)
    options.env[name] = value.empty() ? std::nullopt : std::optional<std::string>(value);
  RunResult r;
  int out = -1;
  if (stdoutFile) {
    // There is no O_CREAT, so the path must already exist. If opening fails, the result keeps its
    // status of -1, which no test expects.
    out = ::open(stdoutFile->c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0)
      return r;
    options.stdoutFd = out;
  }
  const test_support::ChildResult child = test_support::runChild(options);
  // The parent keeps ownership of the descriptor and closes it once the child has finished.
  if (out >= 0)
    ::close(out);
  r.status = child.exited ? child.exitStatus : 128 + child.termSignal;
  r.out = child.out;
  r.err = child.err;
  return r;
}

// Standard error for a failure message, unless it holds the token (which its own check reports).
std::string shown(const RunResult& r) {
  return r.err.find(kToken) == std::string::npos ? "stderr: " + r.err : "stderr hidden";
}

std::vector<unsigned char> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

// Removes the token item only and ignores the result, so a stored ephemeral code would stay.
void clearRegistration() {
  VPTokenStore::deleteItemForService(VPTokenStoreTokenService);
}

class UploadURLCommand : public ::testing::Test {
 protected:
  // A failed assertion here makes GoogleTest skip the test body, so the tests can use server_
  // without checking it.
  void SetUp() override {
    clearRegistration();
    server_ = DevServerProcess::start();
    ASSERT_TRUE(server_);
  }
  void TearDown() override { clearRegistration(); }

  // A failed ASSERT returns from this helper only; the calling test carries on and reports its own
  // failures as well.
  void registerWith(const std::string& server, const std::optional<std::string>& account) {
    ASSERT_TRUE(VPTokenStore::setTokenForServerAndAccount(bytes(kToken), server, account));
  }

  RunResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                const std::optional<fs::path>& stdoutFile = std::nullopt) {
    // Adds the devserver's certificate file only if the caller has not named the variable. A
    // failure case that passes an empty value therefore keeps it, and runCloudreg turns that into
    // an unset variable.
    env.try_emplace("CURL_CA_BUNDLE", server_->caFile());
    RunResult r = runCloudreg(args, env, stdoutFile);
    // Whatever the outcome, the token must not show up in anything the command printed.
    EXPECT_TRUE(r.out.find(kToken) == std::string::npos) << "token leaked to standard output";
    EXPECT_TRUE(r.err.find(kToken) == std::string::npos) << "token leaked to standard error";
    return r;
  }

  std::unique_ptr<DevServerProcess> server_;
};

TEST_F(UploadURLCommand, PrintsMethodURLAndAccountAfterOneWellFormedRequest) {
  registerWith(server_->server(), "ada@example.test");
  // The escaped slash %2F in the address must come out as it went in; decoding and re-encoding it
  // on the way would break the exact comparison below.
  server_->setScenario(nlohmann::json::parse(R"({"upload_target": {"status": 201, "json":
        {"data": {"type": "url", "method": "PUT", "url": "https://store.example.test/u/1?sig=a%2Fb"}}}})"));

  RunResult r = run({"--generate-upload-url", "Quarterly report.pdf"});

  EXPECT_EQ(r.status, 0) << shown(r);
  EXPECT_EQ(r.out, "PUT\nhttps://store.example.test/u/1?sig=a%2Fb\nada@example.test\n");

  auto requests = server_->requests();
  // Stops the test if the count is wrong, since the next line indexes the first request.
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/api/my_prints/v1/upload_target");
  EXPECT_EQ(req["headers"]["x-vaporprint-client-version"], "macos-8.114.511.0");
  EXPECT_EQ(req["headers"]["content-type"], "application/json");
  // The server records a hash in place of the token, so the expected value is built from
  // kTokenHash. EXPECT_TRUE on the comparison also keeps both header values out of the failure
  // message.
  EXPECT_TRUE(req["headers"]["authorization"] == "Bearer sha256:" + kTokenHash)
      << "wrong Authorization header";
  EXPECT_EQ(req["body"], R"({"file_name":"Quarterly report.pdf"})");
}

// Only the argument right after the flag is used: --verbose and x neither cause a usage error nor
// reach the request body.
TEST_F(UploadURLCommand, ExtraArgumentsAfterTheFileNameAreIgnored) {
  registerWith(server_->server(), "ada@example.test");
  RunResult r = run({"--generate-upload-url", "job.ps", "--verbose", "x"});
  EXPECT_EQ(r.status, 0) << shown(r);
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["body"], R"({"file_name":"job.ps"})");
}

TEST_F(UploadURLCommand, RegistrationWithoutAccountKeepsThreeLines) {
  registerWith(server_->server(), std::nullopt);
  RunResult r = run({"--generate-upload-url", "job.ps"});
  EXPECT_EQ(r.status, 0) << shown(r);
  // An empty account must still produce its own line. "PUT", the address and an empty line give
  // three successful reads and a failed fourth; without the last newline the third read would
  // already fail.
  std::istringstream lines(r.out);
  std::string method, url, account, extra;
  ASSERT_TRUE(std::getline(lines, method));
  ASSERT_TRUE(std::getline(lines, url));
  ASSERT_TRUE(std::getline(lines, account));
  EXPECT_FALSE(std::getline(lines, extra));
  EXPECT_EQ(method, "PUT");
  EXPECT_EQ(account, "");
  EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(UploadURLCommand, WithoutRegistrationExitsOneWithoutContactingAnyServer) {
  RunResult r = run({"--generate-upload-url", "job.ps"});
  EXPECT_EQ(r.status, 1) << shown(r);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(server_->requests().empty());
}

// The item has a token and an account but an empty server, so there is nobody to ask. The status
// is 1, as with no item at all, and not the 2 of a failed request.
TEST_F(UploadURLCommand, StoredItemWithoutServerCountsAsNoRegistration) {
  registerWith("", "ada@example.test");
  RunResult r = run({"--generate-upload-url", "job.ps"});
  EXPECT_EQ(r.status, 1) << shown(r);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(server_->requests().empty());
}

// Only the child gets the broken bus address. This process keeps its own connection, so the
// registration can be written before the run and cleared after it.
TEST_F(UploadURLCommand, UnreachableSecretServiceExitsOne) {
  registerWith(server_->server(), "ada@example.test");
  RunResult r = run({"--generate-upload-url", "job.ps"},
                    {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  EXPECT_EQ(r.status, 1) << shown(r);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(
      r.err.find("An error occurred while attempting to load the Nubis Print registration token: "),
      std::string::npos)
      << r.err;
  EXPECT_TRUE(server_->requests().empty());
}

// On Linux each write to /dev/full fails with "no space left", although opening it works. Buffered
// output may meet that error only when it is flushed, so the flush has to be checked too.
TEST_F(UploadURLCommand, OutputThatCannotBeWrittenExitsTwo) {
  registerWith(server_->server(), "ada@example.test");
  RunResult r = run({"--generate-upload-url", "job.ps"}, {}, fs::path("/dev/full"));
  EXPECT_EQ(r.status, 2) << shown(r);
  EXPECT_NE(r.err.find("The upload target could not be written to standard output"),
            std::string::npos)
      << shown(r);
}

// The cases fill these fields by position, so a new field belongs at the end with a default value,
// as env and detail have.
struct FailureCase {
  const char* name;
  nlohmann::json scenario;
  bool trustServer;
  bool deadServer;
  const char* message;
  std::map<std::string, std::string> env = {};
  const char* detail = nullptr;  // also in the log line when set
};

class UploadURLCommandFailure : public UploadURLCommand,
                                public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UploadURLCommandFailure, ExitsTwoAndLogsTheError) {
  const FailureCase& c = GetParam();
  std::string server = server_->server();
  if (c.deadServer) {
    // A port that was just free: nothing listens there.
    auto other = DevServerProcess::start();
    ASSERT_TRUE(other);
    // The address is copied out before the second server is destroyed at the end of this block.
    // The fixture's own server keeps running but is not the one registered.
    server = other->server();
  }
  registerWith(server, "ada@example.test");
  server_->setScenario(c.scenario);

  std::map<std::string, std::string> env = c.env;
  // Empty values rather than missing ones: a missing CURL_CA_BUNDLE would be filled in by run, and
  // the certificate would be trusted after all.
  if (!c.trustServer) {
    env["CURL_CA_BUNDLE"] = "";
    env["SSL_CERT_FILE"] = "";
  }
  RunResult r = run({"--generate-upload-url", "job.ps"}, env);

  EXPECT_EQ(r.status, 2) << shown(r);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  // The same domain and code must appear for each case, whatever its message says. They are
  // separate searches, so their order in the line is not fixed by this test.
  EXPECT_NE(r.err.find("com.corvana.pdes.k4.api"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("4097"), std::string::npos) << r.err;
  if (c.detail) {
    EXPECT_NE(r.err.find(c.detail), std::string::npos) << r.err;
  }
}

// Several cases share one message and differ in how contact fails. NoAnswer delays the reply by
// 30000 ms against a limit of 2000 ms, so the client has to give up first. BodyWithoutEnd sets no
// time limit and needs the extra detail text to show that the size of the answer ended it, not a
// timeout.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadURLCommandFailure,
    ::testing::Values(
        FailureCase{
            "TypeNotURL", nlohmann::json::parse(R"({"upload_target": {"json":
                        {"data": {"type": "form", "method": "PUT", "url": "https://x.test/"}}}})"),
            true, false,
            "The upload could not be completed because the upload destination is not a URL"},
        FailureCase{
            "NoMethod",
            nlohmann::json::parse(
                R"({"upload_target": {"json": {"data": {"type": "url", "url": "https://x.test/"}}}})"),
            true, false, "The upload could not be completed."},
        FailureCase{
            "HTMLPage",
            nlohmann::json::parse(R"({"upload_target": {"status": 200, "content_type": "text/html",
                        "body": "<html><body>Maintenance</body></html>"}})"),
            true, false, "Server is not responding"},
        FailureCase{"UntrustedCertificate", nlohmann::json::object(), false, false,
                    "An error occurred while attempting to contact the server"},
        FailureCase{"Unreachable", nlohmann::json::object(), true, true,
                    "An error occurred while attempting to contact the server"},
        FailureCase{"NoAnswer",
                    {{"upload_target", {{"delay_ms", 30000}}}},
                    true,
                    false,
                    "An error occurred while attempting to contact the server",
                    {{"CLOUDREG_HTTP_TIMEOUT_MS", "2000"}}},
        FailureCase{"BodyWithoutEnd",
                    {{"upload_target", {{"endless", true}}}},
                    true,
                    false,
                    "An error occurred while attempting to contact the server",
                    {},
                    "The answer is too large"}),
    [](const ::testing::TestParamInfo<FailureCase>& caseInfo) {
      // GoogleTest appends this to the test name, so each name must be unique and hold only
      // letters, digits and underscores.
      return std::string(caseInfo.param.name);
    });

// Needs neither a server nor a registration, so it calls runCloudreg without the fixture. Any
// non-zero status will do, since an abort by Qt is reported as 128 + 6 = 134; the platform name in
// the error text shows how far the program got.
TEST(UploadURLCommandArguments, FlagWithoutFileNameStartsTheApplicationInstead) {
  // A platform that does not exist stops the application as soon as it starts its window system.
  RunResult r = runCloudreg({"--generate-upload-url"}, {{"QT_QPA_PLATFORM", "no-such-platform"}});
  EXPECT_NE(r.status, 0) << shown(r);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no-such-platform"), std::string::npos) << shown(r);
}

// A different case, a trailing equals sign and a single dash must each be refused. Status 64 shows
// this, because an accepted flag without a registration would end with 1.
TEST(UploadURLCommandArguments, OptionIsMatchedExactly) {
  for (const char* flag :
       {"--Generate-Upload-Url", "--generate-upload-url=", "-generate-upload-url"}) {
    RunResult r = runCloudreg({flag, "job.ps"}, {});
    EXPECT_EQ(r.status, 64) << flag;
    EXPECT_EQ(r.out, "") << flag;
  }
}

}  // namespace
