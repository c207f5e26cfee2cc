// The nbp program run as CUPS runs it, against the devserver over real HTTPS.
#include "ChildProcess.h"

#include "DevServerProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using devserver_testing::DevServerProcess;
using test_support::ChildOptions;
using test_support::ChildProcess;
using test_support::ChildResult;
using test_support::TempDir;

namespace {

// Starts the built nbp program as a child process and judges it from outside: exit status or
// signal, exact status lines, leftover spool files and what the devserver recorded. The tests of a
// suite share one server process, while each test gets a reset scenario, an empty record, its own
// job and its own TMPDIR. Small local sockets play the parts the server does not: a refusing port,
// a plain HTTP redirector and a silent listener. Most cases compare the whole of standard error,
// so an extra line fails them as surely as a missing one.
const std::string kNoTarget =
    "ERROR: The file could not be uploaded to Nubis Print because the upload target was not "
    "supplied";
const std::string kNoMethod = "WARN: No upload method was supplied, defaulting to 'PUT'";
// Transport failures share this first line and differ in the DEBUG line after it. That text may
// come from libcurl and vary with its version, so the tests match it with kAnyDebugText.
const std::string kTransportError =
    "ERROR: The Nubis Print server returned a valid upload destination, but an "
    "error occurred when uploading the document to that destination";
const std::string kSucceeded = "DEBUG: The document was uploaded successfully";
// Expected only where a test turns the pause setting on; when present it comes before the job's
// own state line.
const std::string kPaused = "STATE: +paused";
const std::string kAccountInfo = "JOBSTATE: +account-info-needed";
// Stands for any "DEBUG: " line with a description after it.
const std::string kAnyDebugText = "DEBUG: <description>";

// Builds the whole line, so a case checks the reported code as well as the wording.
std::string refused(unsigned code) {
  return "ERROR: The Nubis Print upload destination did not accept the document, returning error "
         "code " +
         std::to_string(code);
}

std::string returned(unsigned code) {
  return "DEBUG: The Nubis Print upload destination returned " + std::to_string(code);
}

// More than 1 MiB, where libcurl would otherwise ask for "Expect: 100-continue", and not a multiple
// of the 4096-byte spool block.
std::string makeJob(size_t size = 1536 * 1024 + 123) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated. Varied content
  // lets the digest reveal a lost, doubled or swapped block, which a job of equal bytes would
  // hide.
  std::mt19937 random(20240611);
  // The default size is 1572987 bytes: 384 full spool blocks of 4096 and a last one of 123, so
  // both full and short reads are covered.
  std::string job(size, '\0');
  for (char& c : job)
    c = static_cast<char>(random());
  return job;
}

std::string options(const std::optional<std::string>& target,
                    const std::optional<std::string>& method) {
  // An option that nbp does not read comes first, so its own options have to be found in a longer
  // string.
  std::string text = "copies=1";
  // The target is put in single quotes for the CUPS parser but the method is not, so a method with
  // a space in it has to bring its own backslash.
  if (target)
    text += " com.corvana.pdes.k4.nbp.upload-target='" + *target + "'";
  if (method)
    text += " com.corvana.pdes.k4.nbp.upload-method=" + *method;
  return text;
}

::testing::AssertionResult linesMatch(const std::vector<std::string>& actual,
                                      const std::vector<std::string>& expected) {
  // Lists of different length end the comparison here, which keeps expected[i] in range inside the
  // loop.
  bool same = actual.size() == expected.size();
  for (size_t i = 0; same && i < actual.size(); ++i) {
    // "DEBUG: " is 7 characters long, so a line with nothing after the prefix does not match.
    if (expected[i] == kAnyDebugText)
      same = actual[i].rfind("DEBUG: ", 0) == 0 && actual[i].size() > 7;
    else
      same = actual[i] == expected[i];
  }
  if (same)
    return ::testing::AssertionSuccess();
  // Both lists are shown in full, because one missing line shifts all those after it and a single
  // differing pair would mislead.
  std::string text = "standard error was:\n";
  for (const auto& line : actual)
    text += "  " + line + "\n";
  text += "expected:\n";
  for (const auto& line : expected)
    text += "  " + line + "\n";
  return ::testing::AssertionFailure() << text;
}

std::vector<fs::path> spoolFilesIn(const fs::path& dir) {
  std::vector<fs::path> found;
  // With the error code a folder that cannot be opened gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename().string().rfind("nubisprint-", 0) == 0)
      found.push_back(entry.path());
  return found;
}

// A port on 127.0.0.1 that is bound but never listens, so connecting to it is refused.
class RefusingPort {
 public:
  // The socket stays bound for the object's life, so no other process can be given the port and
  // start listening on it. If a step fails port_ stays 0, which the test asserts against before
  // using it.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address is bound with port 0, which lets the kernel pick a free one; getsockname() then
    // fills in the number chosen.
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  ~RefusingPort() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A plain-HTTP listener on 127.0.0.1 that answers its first request with a redirect to location.
class RedirectingServer {
 public:
  // When a step fails the constructor returns early: no thread is started and port() stays 0, so a
  // test has to check the port first.
  explicit RedirectingServer(std::string location) : location_(std::move(location)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    // Started only after listen() has succeeded, so a client can connect as soon as the
    // constructor returns, even if the thread has not reached accept4() yet.
    thread_ = std::thread([this] { serveOnce(); });
  }
  RedirectingServer(const RedirectingServer&) = delete;
  RedirectingServer& operator=(const RedirectingServer&) = delete;
  ~RedirectingServer() {
    // Wakes a thread still blocked in accept4(), as in a test where nobody connects; without it
    // the join below would hang. The descriptor is closed after the join, so the thread cannot
    // meet a number that has been given to another file.
    if (fd_ >= 0)
      ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable())
      thread_.join();
    if (fd_ >= 0)
      ::close(fd_);
  }
  int port() const { return port_; }
  // Whether anything connected: a client that was refused the redirect to here never does.
  bool connected() const { return connected_; }

 private:
  // Runs on thread_ and handles a single connection from accept to close. The test reads
  // connected_ from its own thread meanwhile, which is why that flag is atomic.
  void serveOnce() {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
      return;
    // Set before anything is read, so a client that connects and sends nothing is noticed too.
    connected_ = true;
    std::string request;
    char buffer[1024];
    // The header may come in several pieces, and the last piece may already hold the start of the
    // body; those bytes stay in request and are counted below.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0)
        break;
      request.append(buffer, static_cast<size_t>(n));
    }
    // Read the whole body first: closing on unread data would reset the connection.
    size_t headerEnd = request.find("\r\n\r\n");
    size_t bodyLength = 0;
    // Header names ignore case, so the search runs on a lowered copy that stops before the body.
    std::string lowered = request.substr(0, headerEnd);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // Without this header bodyLength stays 0 and no body is waited for. The name and its colon are
    // 15 characters, and stoul skips the space that follows.
    if (size_t at = lowered.find("content-length:"); at != std::string::npos)
      bodyLength = std::stoul(lowered.substr(at + 15));
    // The 4 is the blank line that ends the header. With 300 bytes in request and headerEnd at
    // 200, 300 - 200 - 4 = 96 bytes of the body are already here.
    size_t received = headerEnd == std::string::npos ? 0 : request.size() - headerEnd - 4;
    while (received < bodyLength) {
      ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0)
        break;
      received += static_cast<size_t>(n);
    }
    // A 307 obliges the client to repeat method and body at the new place. The zero length ends
    // the answer at once, and "Connection: close" tells the client not to send a second request
    // here.
    std::string answer = "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location_ +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] ssize_t written = ::write(client, answer.data(), answer.size());
    ::close(client);
  }

  std::string location_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> connected_{false};
  std::thread thread_;
};

class NbpBackendTest : public ::testing::Test {
 protected:
  // Runs once per suite, and again for each suite whose fixture derives from this one. If no
  // server comes up server_ is null, which SetUp() checks.
  static void SetUpTestSuite() { server_ = DevServerProcess::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure here makes googletest skip the test body, so the tests need not check the
    // pointer themselves.
    ASSERT_NE(server_, nullptr);
    // The server outlives a single test, so the scenario and the record left by the previous one
    // are cleared before this one starts.
    server_->setScenario(nlohmann::json::object());
    server_->clearRequests();
    job_ = makeJob();
    jobFile_ = work_.path() / "job.bin";
    test_support::writeFile(jobFile_, job_);
    // The job file lies outside this folder, which starts empty, so any spool file found in it was
    // made by the run under test.
    tmpdir_ = work_.path() / "spool";
    fs::create_directory(tmpdir_);
  }

  std::string uploadUrl(const std::string& id) const {
    return "https://" + server_->server() + "/upload/" + id;
  }

  // Environment of a job run: trusts the devserver's CA and spools into a directory of the test's
  // own.
  ChildOptions jobRun(const std::string& optionText) const {
    ChildOptions run;
    // Six entries make argc 6: job id, user, title, copies and options, but no file. The backend
    // then reads standard input unless a test appends a seventh.
    run.argv = {NBP_PATH, "42", "alice", "Quarterly report", "1", optionText};
    // A variable set to std::nullopt is meant to be unset for the child, so settings in the shell
    // that runs the tests cannot change a result.
    run.env = {{"CURL_CA_BUNDLE", server_->caFile()},
               {"SSL_CERT_FILE", std::nullopt},
               {"NBP_PAUSE_QUEUE_ON_FAILURE", std::nullopt},
               {"TMPDIR", tmpdir_.string()}};
    return run;
  }

  // Runs with the job on standard input.
  ChildResult runWithJobOnStdin(ChildOptions run) const {
    // A regular file is always ready for poll, so this run never waits for input. Tests that must
    // hold the backend in its spool step use a pipe instead.
    int in = ::open(jobFile_.c_str(), O_RDONLY | O_CLOEXEC);
    run.stdinFd = in;
    ChildResult result = test_support::runChild(run);
    ::close(in);
    return result;
  }

  // Keeps the requests below /upload/ in the order of the server's record. An entry without a path
  // gets the default "" and is passed over instead of throwing.
  std::vector<nlohmann::json> uploads() const {
    std::vector<nlohmann::json> found;
    for (const auto& request : server_->requests())
      if (request.value("path", "").rfind("/upload/", 0) == 0)
        found.push_back(request);
    return found;
  }

  static inline DevServerProcess* server_ = nullptr;
  TempDir work_;
  std::string job_;
  fs::path jobFile_;
  fs::path tmpdir_;
};

TEST_F(NbpBackendTest, ListsTheDeviceWithUpToThreeArguments) {
  // Counting the program name these are argc 1 to 4, the whole range in which nbp lists its
  // device.
  const std::vector<std::vector<std::string>> argumentLists = {
      {NBP_PATH}, {NBP_PATH, "1"}, {NBP_PATH, "1", "alice"}, {NBP_PATH, "1", "alice", "title"}};
  for (const auto& arguments : argumentLists) {
    SCOPED_TRACE(arguments.size() - 1);
    ChildOptions run;
    run.argv = arguments;
    ChildResult result = test_support::runChild(run);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out,
              "network nbp \"Unknown\" \"Nubis Print\"\n"
              "network nbp://default/ \"Nubis Print\" \"Nubis Print\"\n");
    // A listing is not a job, so nothing may be written for the status reader.
    EXPECT_EQ(result.err, "");
  }
}

// One row of the table: what the server answers, what the job asks for and what nbp must then
// print and return. env stands last with a default, so rows that need no variable can end at
// methodSeen.
struct OutcomeCase {
  std::string name;
  nlohmann::json uploadScenario;  // the devserver's answer to the upload
  std::optional<std::string> method;
  int exitStatus;
  std::vector<std::string> lines;
  std::string methodSeen;  // empty: the destination records no upload
  std::map<std::string, std::optional<std::string>> env = {};
};

// googletest finds this overload by argument type and shows the case's name in a failure instead
// of the bytes of the struct.
void PrintTo(const OutcomeCase& c, std::ostream* out) {
  *out << c.name;
}

class NbpOutcomeTest : public NbpBackendTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(NbpOutcomeTest, ReportsTheDestinationsAnswer) {
  const OutcomeCase& c = GetParam();
  server_->setScenario({{"upload", c.uploadScenario}});
  ChildOptions run = jobRun(options(uploadUrl("job42"), c.method));
  // Laid over the defaults of jobRun(), so a row can set a variable that is normally unset.
  for (const auto& [name, value] : c.env)
    run.env[name] = value;
  ChildResult result = runWithJobOnStdin(run);

  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, c.exitStatus);
  EXPECT_TRUE(linesMatch(result.errLines(), c.lines));
  EXPECT_EQ(result.out, "");
  // Checked for success and failure alike, since the spool file has to go whatever became of the
  // job.
  EXPECT_TRUE(spoolFilesIn(tmpdir_).empty());

  std::vector<nlohmann::json> seen = uploads();
  // The target was refused before any connection, or the server has not recorded the request yet;
  // either way there is nothing more to compare.
  if (c.methodSeen.empty()) {
    EXPECT_TRUE(seen.empty());
    return;
  }
  // Exactly one entry also shows that a failed upload is not tried again.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].value("method", ""), c.methodSeen);
  // Only an accepted upload has to be complete; a dropped connection leaves part of the body on
  // the server.
  if (c.exitStatus == 0) {
    EXPECT_EQ(seen[0].value("body_sha256", ""), DevServerProcess::sha256Hex(job_));
  }
}

// The status rows sit at the edges of the accepted range: 399 still succeeds and 400 fails. Exit
// status 5 is CUPS_BACKEND_CANCEL. The pause rows cover a refused and a broken upload with the
// setting on, then a clear no, a word that is not understood and a success, none of which may
// pause the queue. In the stall row the server is silent for 60 s against a limit of 2 s, so the
// limit has to end it. "2s" is no whole number, so 60 stays in force and the upload still
// succeeds.
INSTANTIATE_TEST_SUITE_P(
    Answers, NbpOutcomeTest,
    ::testing::Values(
        OutcomeCase{"NoMethodUsesPut",
                    nlohmann::json::object(),
                    std::nullopt,
                    0,
                    {kNoMethod, returned(200), kSucceeded},
                    "PUT"},
        OutcomeCase{"MethodAsGiven",
                    nlohmann::json::object(),
                    "POST",
                    0,
                    {returned(200), kSucceeded},
                    "POST"},
        OutcomeCase{"Status200", {{"status", 200}}, "PUT", 0, {returned(200), kSucceeded}, "PUT"},
        OutcomeCase{"Status204", {{"status", 204}}, "PUT", 0, {returned(204), kSucceeded}, "PUT"},
        OutcomeCase{"Status399", {{"status", 399}}, "PUT", 0, {returned(399), kSucceeded}, "PUT"},
        OutcomeCase{"Status400", {{"status", 400}}, "PUT", 5, {refused(400), kAccountInfo}, "PUT"},
        OutcomeCase{"Status403", {{"status", 403}}, "PUT", 5, {refused(403), kAccountInfo}, "PUT"},
        OutcomeCase{"Status500", {{"status", 500}}, "PUT", 5, {refused(500), kAccountInfo}, "PUT"},
        // Only the administrator's setting makes a failed upload stop the whole queue.
        OutcomeCase{"Status500PausesTheQueueWhenTurnedOn",
                    {{"status", 500}},
                    "PUT",
                    5,
                    {refused(500), kPaused, kAccountInfo},
                    "PUT",
                    {{"NBP_PAUSE_QUEUE_ON_FAILURE", "Yes"}}},
        OutcomeCase{"TransportErrorPausesTheQueueWhenTurnedOn",
                    {{"drop_after_bytes", 300000}},
                    "PUT",
                    5,
                    {kTransportError, kAnyDebugText, kPaused, kAccountInfo},
                    "PUT",
                    {{"NBP_PAUSE_QUEUE_ON_FAILURE", "true"}}},
        OutcomeCase{"PauseTurnedOffExplicitly",
                    {{"status", 500}},
                    "PUT",
                    5,
                    {refused(500), kAccountInfo},
                    "PUT",
                    {{"NBP_PAUSE_QUEUE_ON_FAILURE", "no"}}},
        OutcomeCase{"PauseSettingNotUnderstood",
                    {{"status", 500}},
                    "PUT",
                    5,
                    {refused(500),
                     "WARN: NBP_PAUSE_QUEUE_ON_FAILURE is neither Yes nor No, the queue is not "
                     "stopped",
                     kAccountInfo},
                    "PUT",
                    {{"NBP_PAUSE_QUEUE_ON_FAILURE", "sometimes"}}},
        OutcomeCase{"PauseSettingDoesNotTouchSuccess",
                    {{"status", 200}},
                    "PUT",
                    0,
                    {returned(200), kSucceeded},
                    "PUT",
                    {{"NBP_PAUSE_QUEUE_ON_FAILURE", "Yes"}}},
        OutcomeCase{"DroppedMidBody",
                    {{"drop_after_bytes", 300000}},
                    "PUT",
                    5,
                    {kTransportError, kAnyDebugText, kAccountInfo},
                    "PUT"},
        // The destination reads nothing and answers nothing; its record would come only later.
        OutcomeCase{"StalledDestination",
                    {{"delay_ms", 60000}},
                    "PUT",
                    5,
                    {kTransportError, kAnyDebugText, kAccountInfo},
                    "",
                    {{"NBP_STALL_TIMEOUT", "2"}}},
        OutcomeCase{"StallTimeOutNotANumber",
                    nlohmann::json::object(),
                    "PUT",
                    0,
                    {"WARN: NBP_STALL_TIMEOUT is not a number of seconds from 1 to 86400, using 60",
                     returned(200), kSucceeded},
                    "PUT",
                    {{"NBP_STALL_TIMEOUT", "2s"}}},
        OutcomeCase{"HeadCannotCarryTheDocument",
                    nlohmann::json::object(),
                    "HEAD",
                    5,
                    {"ERROR: The upload method 'HEAD' cannot carry a document", kAccountInfo},
                    ""},
        OutcomeCase{"TraceCannotCarryTheDocument",
                    nlohmann::json::object(),
                    "trace",
                    5,
                    {"ERROR: The upload method 'trace' cannot carry a document", kAccountInfo},
                    ""}),
    [](const ::testing::TestParamInfo<OutcomeCase>& testInfo) { return testInfo.param.name; });

// HTTP treats a 1xx answer as interim, so a client may go on to wait for a final one. The test
// therefore leaves the error text open and pins down the exit status, the last line and the
// absence of a pause.
TEST_F(NbpBackendTest, Status199CountsAsFailure) {
  server_->setScenario({{"upload", {{"status", 199}}}});
  ChildResult result = runWithJobOnStdin(jobRun(options(uploadUrl("job199"), "PUT")));

  EXPECT_EQ(result.exitStatus, 5);
  std::vector<std::string> lines = result.errLines();
  // Guards lines.back() below and asks for at least one line of explanation before the job state.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kPaused), 0);
  EXPECT_EQ(lines.back(), kAccountInfo);
  EXPECT_TRUE(spoolFilesIn(tmpdir_).empty());
}

TEST_F(NbpBackendTest, SendsTheJobWithItsLengthAndNoAddedHeader) {
  ChildResult result = runWithJobOnStdin(jobRun(options(uploadUrl("plain"), "PUT")));
  ASSERT_EQ(result.exitStatus, 0);

  std::vector<nlohmann::json> seen = uploads();
  ASSERT_EQ(seen.size(), 1u);
  const nlohmann::json& headers = seen[0]["headers"];
  EXPECT_EQ(seen[0].value("path", ""), "/upload/plain");
  // The default of 0 makes a missing size fail, because the job is not empty.
  EXPECT_EQ(seen[0].value("body_size", 0u), job_.size());
  EXPECT_EQ(seen[0].value("body_sha256", ""), DevServerProcess::sha256Hex(job_));
  // A stated length equal to the job's size, with no transfer-encoding beside it, means that the
  // body was not sent in chunks.
  EXPECT_EQ(headers.value("content-length", ""), std::to_string(job_.size()));
  // The uploader takes out expect and content-type itself, which libcurl could otherwise add. The
  // others would appear only if something set them, such as credentials or cookies.
  for (const char* absent : {"transfer-encoding", "expect", "content-type", "authorization",
                             "cookie", "x-vaporprint-client-version"})
    EXPECT_FALSE(headers.contains(absent)) << absent;
}

TEST_F(NbpBackendTest, KeepsTheQueryOfTheTarget) {
  // Presigned targets carry their signature in the query; it must arrive as given.
  ChildResult result = runWithJobOnStdin(
      jobRun(options(uploadUrl("signed") + "?X-Sig=ab%2Fcd&expires=1700000000", "PUT")));
  ASSERT_EQ(result.exitStatus, 0);
  std::vector<nlohmann::json> seen = uploads();
  ASSERT_EQ(seen.size(), 1u);
  // Compared in raw form: if %2F had been decoded to a slash or encoded a second time on the way,
  // the text would differ and a signature over it would no longer fit.
  EXPECT_EQ(seen[0].value("raw_query", ""), "X-Sig=ab%2Fcd&expires=1700000000");
}

TEST_F(NbpBackendTest, WithoutTargetCancelsBeforeReadingTheJob) {
  int in = ::open(jobFile_.c_str(), O_RDONLY | O_CLOEXEC);
  ChildOptions run = jobRun(options(std::nullopt, "PUT"));
  run.stdinFd = in;
  ChildResult result = test_support::runChild(run);
  // The child's standard input shares its file offset with this descriptor, so any byte read there
  // would have moved it. An offset of 0 proves that the job was left untouched.
  off_t consumed = ::lseek(in, 0, SEEK_CUR);
  ::close(in);

  EXPECT_EQ(result.exitStatus, 5);
  // The only line: a missing target returns before failedUpload(), so no job state follows.
  EXPECT_TRUE(linesMatch(result.errLines(), {kNoTarget}));
  EXPECT_EQ(consumed, 0);
  EXPECT_TRUE(spoolFilesIn(tmpdir_).empty());
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(NbpBackendTest, WithoutAnyOptionsCancels) {
  // Dropping the options entry takes argc from 6 to 5. That is still a job and not a device
  // listing, and a null option string goes to the parser.
  ChildOptions run = jobRun("");
  run.argv.pop_back();  // four arguments: no options at all
  ChildResult result = test_support::runChild(run);
  EXPECT_EQ(result.exitStatus, 5);
  EXPECT_TRUE(linesMatch(result.errLines(), {kNoTarget}));
}

TEST_F(NbpBackendTest, UploadsAFileArgumentAndLeavesIt) {
  ChildOptions run = jobRun(options(uploadUrl("fromfile"), "PUT"));
  // The seventh entry makes argc 7, so argv[6] is uploaded directly and no spool file is created.
  run.argv.push_back(jobFile_.string());
  int in = ::open(jobFile_.c_str(), O_RDONLY | O_CLOEXEC);
  run.stdinFd = in;
  ChildResult result = test_support::runChild(run);
  off_t consumed = ::lseek(in, 0, SEEK_CUR);
  ::close(in);

  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(linesMatch(result.errLines(), {returned(200), kSucceeded}));
  // Standard input held the job as well, so an offset of 0 shows that the file argument took its
  // place.
  EXPECT_EQ(consumed, 0);
  EXPECT_TRUE(spoolFilesIn(tmpdir_).empty());
  // The file was not made by nbp, so it must be neither changed nor removed. Only a SpoolFile
  // unlinks what it holds, and this path makes none.
  EXPECT_TRUE(test_support::readFile(jobFile_) == job_);
  std::vector<nlohmann::json> seen = uploads();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].value("body_sha256", ""), DevServerProcess::sha256Hex(job_));
  // The server stores an upload under the last part of its path, which allows comparing the bytes
  // themselves besides the digest.
  EXPECT_TRUE(test_support::readFile(fs::path(server_->uploadDir()) / "fromfile") == job_);
}

TEST_F(NbpBackendTest, EmptyJobIsUploadedWithLengthZero) {
  ChildOptions run = jobRun(options(uploadUrl("empty"), "PUT"));
  ChildResult result = test_support::runChild(run);  // standard input is /dev/null
  EXPECT_EQ(result.exitStatus, 0);
  std::vector<nlohmann::json> seen = uploads();
  ASSERT_EQ(seen.size(), 1u);
  // An empty job still states its length, so the destination gets a complete request and does not
  // wait for a body.
  EXPECT_EQ(seen[0]["headers"].value("content-length", ""), "0");
  // The default of 1 makes a record without a size fail rather than pass as empty.
  EXPECT_EQ(seen[0].value("body_size", 1u), 0u);
}

TEST_F(NbpBackendTest, ConnectionRefusedIsATransportError) {
  // Must live until the run is over, as it keeps the port taken and unanswered.
  RefusingPort closed;
  ASSERT_NE(closed.port(), 0);
  std::string target = "https://127.0.0.1:" + std::to_string(closed.port()) + "/upload/x";
  ChildResult result = runWithJobOnStdin(jobRun(options(target, "PUT")));

  EXPECT_EQ(result.exitStatus, 5);
  EXPECT_TRUE(linesMatch(result.errLines(), {kTransportError, kAnyDebugText, kAccountInfo}));
  EXPECT_TRUE(spoolFilesIn(tmpdir_).empty());
}

TEST_F(NbpBackendTest, UntrustedCertificateIsATransportError) {
  ChildOptions run = jobRun(options(uploadUrl("untrusted"), "PUT"));
  // Without this variable, and with SSL_CERT_FILE unset by jobRun(), libcurl falls back on its
  // default certificates, which do not include the server's private CA.
  run.env["CURL_CA_BUNDLE"] = std::nullopt;
  ChildResult result = runWithJobOnStdin(run);

  EXPECT_EQ(result.exitStatus, 5);
  EXPECT_TRUE(linesMatch(result.errLines(), {kTransportError, kAnyDebugText, kAccountInfo}));
  // The certificate is checked during the handshake, before the request is sent, so the server has
  // nothing to record.
  EXPECT_TRUE(uploads().empty());
}

TEST_F(NbpBackendTest, TrustsTheBundleNamedBySslCertFile) {
  ChildOptions run = jobRun(options(uploadUrl("certfile"), "PUT"));
  // The uploader looks at CURL_CA_BUNDLE first, so it has to be out of the way for SSL_CERT_FILE
  // to count.
  run.env["CURL_CA_BUNDLE"] = std::nullopt;
  run.env["SSL_CERT_FILE"] = server_->caFile();
  ChildResult result = runWithJobOnStdin(run);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(linesMatch(result.errLines(), {returned(200), kSucceeded}));
}

// The rows are built before the server is started and the test's folder exists, so both appear as
// placeholders, "{server}" and "{dir}", which the test body fills in.
struct RefusedTargetCase {
  std::string name;
  std::string target;  // "{dir}" is the test's own directory
  std::string method;
  std::string line;  // why, for the administrator
};

// The first is for a target that parses but has the wrong scheme, the second for one that libcurl
// cannot parse at all.
const std::string kNotWebUrl = "ERROR: The upload target is not an http or https URL";
const std::string kNotUrl = "ERROR: The upload target is not a valid URL";

void PrintTo(const RefusedTargetCase& c, std::ostream* out) {
  *out << c.name;
}

class NbpRefusedTargetTest : public NbpBackendTest,
                             public ::testing::WithParamInterface<RefusedTargetCase> {};

// The job is spooled before its target is checked, so these runs do create a spool file, and its
// removal is part of what is tested.
TEST_P(NbpRefusedTargetTest, EndsAsAFailedUploadAndTouchesNothing) {
  std::string target = GetParam().target;
  // The counts passed to replace are the lengths of the placeholders: 5 for "{dir}" and 8 for
  // "{server}". A target without one is used as it stands.
  if (auto at = target.find("{dir}"); at != std::string::npos)
    target.replace(at, 5, work_.path().string());
  if (auto at = target.find("{server}"); at != std::string::npos)
    target.replace(at, 8, server_->server());
  ChildResult result = runWithJobOnStdin(jobRun(options(target, GetParam().method)));

  EXPECT_EQ(result.exitStatus, 5);
  EXPECT_TRUE(linesMatch(result.errLines(), {GetParam().line, kAccountInfo}));
  EXPECT_FALSE(fs::exists(work_.path() / "written"));
  EXPECT_TRUE(spoolFilesIn(tmpdir_).empty());
  EXPECT_TRUE(server_->requests().empty());
}

// The file and ftp rows parse well and fail on the scheme check. A target without a scheme fails
// earlier, because the parser is given no flag that would let it guess one, so it counts as no
// URL. In the last row the CUPS parser takes the backslash as an escape, nbp sees the method "PUT
// /other", and the space makes it no HTTP token.
INSTANTIATE_TEST_SUITE_P(
    Targets, NbpRefusedTargetTest,
    ::testing::Values(
        RefusedTargetCase{"FileScheme", "file://{dir}/written", "PUT", kNotWebUrl},
        RefusedTargetCase{"FtpScheme", "ftp://127.0.0.1:1/written", "PUT", kNotWebUrl},
        RefusedTargetCase{"NoScheme", "{server}/upload/x", "PUT", kNotUrl},
        RefusedTargetCase{"NotAUrl", "https://", "PUT", kNotUrl},
        RefusedTargetCase{"Empty", "", "PUT", kNotUrl},
        RefusedTargetCase{"MethodWithSpace", "https://{server}/upload/x", "PUT\\ /other",
                          "ERROR: The upload method is not a valid HTTP method"}),
    [](const ::testing::TestParamInfo<RefusedTargetCase>& testInfo) {
      return testInfo.param.name;
    });

TEST_F(NbpBackendTest, RedirectToAnotherSchemeIsNotFollowed) {
  // Answers with a redirect to a local path, which a client that accepted every scheme would write
  // the document to.
  RedirectingServer redirecting("file://" + (work_.path() / "written").string());
  ASSERT_NE(redirecting.port(), 0);
  std::string target = "http://127.0.0.1:" + std::to_string(redirecting.port()) + "/upload/x";
  ChildResult result = test_support::runChild(jobRun(options(target, "PUT")));  // an empty job

  EXPECT_EQ(result.exitStatus, 5);
  // The redirect schemes are limited to https, so libcurl itself fails the transfer and the run
  // ends as a transport error, not as a refusal by status code.
  EXPECT_TRUE(linesMatch(result.errLines(), {kTransportError, kAnyDebugText, kAccountInfo}));
  EXPECT_FALSE(fs::exists(work_.path() / "written"));
}

TEST_F(NbpBackendTest, RedirectFromHttpsToHttpIsNotFollowed) {
  // Listens on plain HTTP as the place that must not be reached. Had it been, it would have sent
  // the client back to the server under the path "never".
  RedirectingServer plain(uploadUrl("never"));
  ASSERT_NE(plain.port(), 0);
  server_->setScenario(
      {{"upload",
        {{"status", 307},
         {"location", "http://127.0.0.1:" + std::to_string(plain.port()) + "/upload/plain"}}}});
  ChildResult result = runWithJobOnStdin(jobRun(options(uploadUrl("first"), "PUT")));

  EXPECT_EQ(result.exitStatus, 5);
  EXPECT_TRUE(linesMatch(result.errLines(), {kTransportError, kAnyDebugText, kAccountInfo}));
  EXPECT_FALSE(plain.connected()) << "the document went over plain http";
  // Just the first hop over https. A second entry would mean that the document had travelled
  // through the plain listener and back.
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_TRUE(spoolFilesIn(tmpdir_).empty());
}

TEST_F(NbpBackendTest, FollowsARedirectToTheDestination) {
  // The first hop is plain HTTP, which a target may use; only the hop after a redirect has to be
  // https.
  RedirectingServer redirecting(uploadUrl("moved"));
  ASSERT_NE(redirecting.port(), 0);
  std::string target = "http://127.0.0.1:" + std::to_string(redirecting.port()) + "/upload/x";
  ChildResult result = runWithJobOnStdin(jobRun(options(target, "PUT")));

  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(linesMatch(result.errLines(), {returned(200), kSucceeded}));
  std::vector<nlohmann::json> seen = uploads();
  // The redirector keeps no record, so this entry is the second sending of the body.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].value("path", ""), "/upload/moved");
  // The first hop has already read the file to its end, so a matching digest shows that the body
  // was rewound before it was sent again.
  EXPECT_EQ(seen[0].value("body_sha256", ""), DevServerProcess::sha256Hex(job_));
}

struct RedirectCase {
  std::string name;
  int status;
  bool followed;  // else the upload fails and the redirect is not taken
};

void PrintTo(const RedirectCase& c, std::ostream* out) {
  *out << c.name;
}

class NbpRedirectTest : public NbpBackendTest,
                        public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(NbpRedirectTest, KeepsMethodAndBodyOrFails) {
  const RedirectCase& c = GetParam();
  // Makes the server redirect the first upload to a path of its own, which begins with
  // "/upload/moved-" as the check below shows.
  server_->setScenario({{"upload", {{"redirect_status", c.status}}}});
  // POST is the method that clients commonly turn into GET after a 301 or 302, so finding it again
  // at the second place is a stronger check than PUT would be.
  ChildResult result = runWithJobOnStdin(jobRun(options(uploadUrl("first"), "POST")));

  std::vector<nlohmann::json> seen = uploads();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0].value("path", ""), "/upload/first");
  if (c.followed) {
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(linesMatch(result.errLines(), {returned(200), kSucceeded}));
    // One entry for each hop, both on the same server, in the order they arrived.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].value("path", "").rfind("/upload/moved-", 0), 0u);
    EXPECT_EQ(seen[1].value("method", ""), "POST");
    EXPECT_EQ(seen[1].value("body_sha256", ""), DevServerProcess::sha256Hex(job_));
  } else {
    EXPECT_EQ(result.exitStatus, 5);
    // The 303 is stopped by the header callback and reported by its code, so it reads as a refusal
    // and not as a transport error.
    EXPECT_TRUE(linesMatch(result.errLines(), {refused(c.status), kAccountInfo}));
    EXPECT_EQ(seen.size(), 1u);
  }
  EXPECT_TRUE(spoolFilesIn(tmpdir_).empty());
}

// Of the five redirect codes only 303 asks the client to fetch the new place without the body, so
// it is the only row expected to fail.
INSTANTIATE_TEST_SUITE_P(Redirects, NbpRedirectTest,
                         ::testing::Values(RedirectCase{"MovedPermanently301", 301, true},
                                           RedirectCase{"Found302", 302, true},
                                           RedirectCase{"SeeOther303", 303, false},
                                           RedirectCase{"TemporaryRedirect307", 307, true},
                                           RedirectCase{"PermanentRedirect308", 308, true}),
                         [](const ::testing::TestParamInfo<RedirectCase>& testInfo) {
                           return testInfo.param.name;
                         });

TEST_F(NbpBackendTest, SilentListenerEndsAtTheConnectTimeOut) {
  // Accepted by the kernel but never served: the TLS handshake gets no answer.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // With a backlog the kernel completes the TCP connection although accept() is never called, so
  // only the handshake is left hanging. The connect limit covers that phase too.
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string target = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/u/x";
  ChildOptions run = jobRun(options(target, "PUT"));
  // Far below the default stall limit of 60 s, so the run has to end by the connect limit.
  run.env["NBP_CONNECT_TIMEOUT"] = "2";
  std::optional<ChildProcess> child = ChildProcess::spawn(run);
  ASSERT_TRUE(child);
  // The wait of 60 s is much longer than the limit of 2 s. An empty result therefore means that
  // the limit did not work, not that the machine was slow.
  std::optional<ChildResult> result = child->wait(std::chrono::seconds(60));
  ::close(listener);

  ASSERT_TRUE(result) << "the backend waited for the silent destination";
  EXPECT_EQ(result->exitStatus, 5);
  EXPECT_TRUE(linesMatch(result->errLines(), {kTransportError, kAnyDebugText, kAccountInfo}));
  EXPECT_TRUE(spoolFilesIn(tmpdir_).empty());
}

TEST_F(NbpBackendTest, ClosedStandardInputIsAnEmptyJob) {
  ChildOptions run = jobRun(options(uploadUrl("nostdin"), "PUT"));
  // The program starts with descriptor 0 closed and puts /dev/null there before it opens anything
  // else. Otherwise the read end of the wake-up pipe would get number 0, and the spool loop would
  // wait for input on its own pipe.
  run.closeStdin = true;
  std::optional<ChildProcess> child = ChildProcess::spawn(run);
  ASSERT_TRUE(child);
  std::optional<ChildResult> result = child->wait(std::chrono::seconds(60));

  ASSERT_TRUE(result) << "the backend waited on a descriptor of its own";
  EXPECT_EQ(result->exitStatus, 0);
  EXPECT_TRUE(linesMatch(result->errLines(), {returned(200), kSucceeded}));
  std::vector<nlohmann::json> seen = uploads();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].value("body_size", 1u), 0u);
  EXPECT_TRUE(spoolFilesIn(tmpdir_).empty());
}

TEST_F(NbpBackendTest, LineBreakInAValueStaysInsideItsLine) {
  // No such file exists, so the name lands in the DEBUG line about the failed open. Written raw,
  // its line break would start a line that looks like a printer state message.
  const std::string name = "no\nSTATE: +offline-report\rPPD: X=1";
  ChildOptions run = jobRun(options(uploadUrl("escaped"), "PUT"));
  run.argv.push_back((work_.path() / name).string());
  ChildResult result = test_support::runChild(run);

  EXPECT_EQ(result.exitStatus, 5);
  // The expected text has a backslash and a letter where the name had a break. A raw line feed
  // would split the DEBUG line and give more than three lines.
  EXPECT_TRUE(linesMatch(result.errLines(),
                         {kTransportError,
                          "DEBUG: The document " + work_.path().string() +
                              "/no\\nSTATE: +offline-report\\rPPD: X=1 could not be read (No "
                              "such file or directory)",
                          kAccountInfo}));
}

TEST_F(NbpBackendTest, SpoolsIntoTmpWhenTmpdirIsUnsetAndRemovesTheFile) {
  // Standard input stays open, so the run is held in the spool step while the file is looked at.
  std::vector<fs::path> before = spoolFilesIn("/tmp");
  int pipeFds[2];
  // O_CLOEXEC keeps the write end out of the child. If the child held a copy of it, its own input
  // would never end and the run would hang.
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  ChildOptions run = jobRun(options(uploadUrl("tmp"), "PUT"));
  run.env["TMPDIR"] = std::nullopt;
  run.stdinFd = pipeFds[0];
  std::optional<ChildProcess> child = ChildProcess::spawn(run);
  ::close(pipeFds[0]);
  ASSERT_TRUE(child);
  // The pipe buffer takes this without blocking. The child has to copy it as more than one block,
  // as 5000 is 4096 + 904.
  ASSERT_EQ(::write(pipeFds[1], job_.data(), 5000), 5000);

  std::vector<fs::path> created;
  // Other programs use /tmp as well, so files that were there before or have another size are left
  // out. Asking for the full 5000 bytes also waits until the last block is written.
  EXPECT_TRUE(test_support::waitUntil([&] {
    created.clear();
    for (const auto& path : spoolFilesIn("/tmp"))
      if (std::find(before.begin(), before.end(), path) == before.end() &&
          fs::file_size(path) == 5000)
        created.push_back(path);
    return created.size() == 1;
  }));
  ASSERT_EQ(created.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat(created[0].c_str(), &info), 0);
  // mkostemp creates the file for its owner alone, so other users cannot read a job while it is
  // spooled.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The six X's are replaced one for one, so the length of the name does not change.
  EXPECT_EQ(created[0].filename().string().size(), std::string("nubisprint-XXXXXX").size());

  ::close(pipeFds[1]);
  // The write end has just been closed, which is the end of input that lets the run go on from
  // spooling to the upload.
  std::optional<ChildResult> result = child->wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exitStatus, 0);
  EXPECT_FALSE(fs::exists(created[0]));
  std::vector<nlohmann::json> seen = uploads();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].value("body_sha256", ""), DevServerProcess::sha256Hex(job_.substr(0, 5000)));
}

TEST_F(NbpBackendTest, SpoolFileThatCannotBeMadeIsAFailedUpload) {
  // The two causes arise in different places. A missing folder makes mkostemp fail with its own
  // errno. The long name never gets that far: 1100 characters plus the 18 of "/nubisprint-XXXXXX"
  // are 1118, which does not fit the 1024-byte buffer, and create() sets the error itself.
  const std::vector<std::pair<std::string, std::string>> tmpdirs = {
      {(work_.path() / "missing").string(), "No such file or directory"},
      {std::string(1100, 'd'), "File name too long"}};
  for (const auto& [tmpdir, why] : tmpdirs) {
    // Marks the case by the length of its folder name, since printing 1100 equal letters would
    // drown the message.
    SCOPED_TRACE(tmpdir.size());
    ChildOptions run = jobRun(options(uploadUrl("nospool"), "PUT"));
    run.env["TMPDIR"] = tmpdir;
    ChildResult result = runWithJobOnStdin(run);
    EXPECT_EQ(result.exitStatus, 5);
    EXPECT_TRUE(linesMatch(
        result.errLines(),
        {"ERROR: An unexpected error occurred while spooling the print data (" + why + ")",
         "DEBUG: No spool file can be made in " + tmpdir + " (" + why + ")", kAccountInfo}));
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(NbpBackendTest, ReadErrorStopsTheJob) {
  // A directory can be opened for reading, but read() on it fails with EISDIR. That gives a
  // dependable read error without a faulty device.
  int directory = ::open(work_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ChildOptions run = jobRun(options(uploadUrl("readerror"), "PUT"));
  run.stdinFd = directory;
  ChildResult result = test_support::runChild(run);
  ::close(directory);

  EXPECT_EQ(result.exitStatus, 5);
  EXPECT_TRUE(linesMatch(
      result.errLines(),
      {"ERROR: An unexpected error occurred while reading the print data (Is a directory)",
       kAccountInfo}));
  EXPECT_TRUE(spoolFilesIn(tmpdir_).empty());
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(NbpBackendTest, WriteErrorStopsTheJobAndRemovesThePartialFile) {
  ChildOptions run = jobRun(options(uploadUrl("writeerror"), "PUT"));
  // Two blocks make 8192 bytes. The third write can place 1808 more before the limit, and the
  // attempt at its other 2288 fails with EFBIG. Because nbp ignores SIGXFSZ this comes back as an
  // error and the partial file can be removed.
  run.fileSizeLimit = 10000;  // the spool file cannot grow past this
  ChildResult result = runWithJobOnStdin(run);

  EXPECT_EQ(result.exitStatus, 5);
  EXPECT_TRUE(linesMatch(
      result.errLines(),
      {"ERROR: An unexpected error occurred while spooling the print data (File too large)",
       kAccountInfo}));
  EXPECT_TRUE(spoolFilesIn(tmpdir_).empty());
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(NbpBackendTest, ClosedStandardErrorDoesNotStopTheUpload) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  ::close(pipeFds[0]);  // every status line now meets a broken pipe
  // Without a method nbp warns about the default, so a status line hits the broken pipe before the
  // upload has begun.
  ChildOptions run = jobRun(options(uploadUrl("nostderr"), std::nullopt));
  run.stderrFd = pipeFds[1];
  ChildResult result = runWithJobOnStdin(run);
  ::close(pipeFds[1]);

  // If SIGPIPE were not ignored, the first status line would kill the process and this would be
  // false.
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 0);
  std::vector<nlohmann::json> seen = uploads();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].value("body_sha256", ""), DevServerProcess::sha256Hex(job_));
}

// SIGTERM is how CUPS cancels: the run ends by that signal and leaves no spool file, also when
// a second SIGTERM follows at once.
struct CancelCase {
  std::string name;
  bool duringUpload;  // else while standard input is still being spooled
  int signals;
};

void PrintTo(const CancelCase& c, std::ostream* out) {
  *out << c.name;
}

class NbpCancelTest : public NbpBackendTest, public ::testing::WithParamInterface<CancelCase> {};

// Links in /proc/<pid>/fd begin with "socket:" for sockets. The run's input is a pipe, so finding
// one is the sign that the upload has begun to connect. A process that is already gone gives an
// empty listing and false.
bool hasSocket(pid_t pid) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor may be closed between the listing and this read; the link then comes back empty
    // instead of throwing.
    std::error_code linkError;
    if (fs::read_symlink(entry.path(), linkError).string().rfind("socket:", 0) == 0)
      return true;
  }
  return false;
}

TEST_P(NbpCancelTest, RemovesTheSpoolFile) {
  const CancelCase& c = GetParam();
  // The destination waits before it reads the body, holding the run inside the upload.
  server_->setScenario({{"upload", {{"delay_ms", 120000}}}});
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  ChildOptions run = jobRun(options(uploadUrl("cancelled"), "PUT"));
  run.stdinFd = pipeFds[0];
  std::optional<ChildProcess> child = ChildProcess::spawn(run);
  ::close(pipeFds[0]);
  ASSERT_TRUE(child);
  // Two full blocks, which the pipe's buffer takes without blocking. The write end stays open, so
  // the child has to wait for more input.
  ASSERT_EQ(::write(pipeFds[1], job_.data(), 8192), 8192);
  // Once both blocks are in the file the run is known to be in its spool loop, with a file on disk
  // that needs removing. A signal sent sooner could arrive before the handler is installed.
  EXPECT_TRUE(test_support::waitUntil([&] {
    std::vector<fs::path> files = spoolFilesIn(tmpdir_);
    return files.size() == 1 && fs::file_size(files[0]) == 8192;
  }));
  // Ending the input moves the run on to the upload. The -1 marks the descriptor as closed, so it
  // is not closed a second time below.
  if (c.duringUpload) {
    ::close(pipeFds[1]);
    pipeFds[1] = -1;
    EXPECT_TRUE(test_support::waitUntil([&] { return hasSocket(child->pid()); }));
  }

  // No pause between the signals: the second may merge with the first while that is still pending,
  // or arrive during the clean-up. Neither may change the result.
  for (int i = 0; i < c.signals; ++i)
    child->signal(SIGTERM);
  std::optional<ChildResult> result = child->wait();
  // While spooling the write end was held open up to here, so the end of the run came from the
  // signal and not from the end of input.
  if (pipeFds[1] >= 0)
    ::close(pipeFds[1]);

  ASSERT_TRUE(result) << "the backend did not end after SIGTERM";
  // After cleaning up nbp restores the default action and raises SIGTERM again, so the parent sees
  // a death by signal. A plain exit, even with a failure status, would fail here.
  EXPECT_FALSE(result->exited);
  EXPECT_EQ(result->termSignal, SIGTERM);
  EXPECT_TRUE(spoolFilesIn(tmpdir_).empty());
  // A cancel returns before failedUpload(), so neither the queue nor the job may be given a new
  // state.
  for (const auto& line : result->errLines())
    EXPECT_TRUE(line.rfind("STATE:", 0) != 0 && line.rfind("JOBSTATE:", 0) != 0) << line;
}

// One and two signals in both phases. Spooling waits in poll and the upload inside libcurl, so
// they notice the cancel in different ways, the first by the wake-up pipe and the second by the
// polled flag.
INSTANTIATE_TEST_SUITE_P(Signals, NbpCancelTest,
                         ::testing::Values(CancelCase{"WhileSpooling", false, 1},
                                           CancelCase{"TwiceWhileSpooling", false, 2},
                                           CancelCase{"DuringUpload", true, 1},
                                           CancelCase{"TwiceDuringUpload", true, 2}),
                         [](const ::testing::TestParamInfo<CancelCase>& testInfo) {
                           return testInfo.param.name;
                         });

}  // namespace
