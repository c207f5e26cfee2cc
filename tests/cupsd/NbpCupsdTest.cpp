// nbp inside a real, private cupsd: a queue on nbp://default/, jobs sent with lp, uploads to the
// devserver over HTTPS.
#include "ChildProcess.h"
#include "DevServerProcess.h"
#include "PrivateCupsd.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

namespace fs = std::filesystem;
using devserver_testing::DevServerProcess;
using test_support::PrivateCupsd;

namespace {

// Drives the nbp backend end to end: the fixture starts a devserver, then a private cupsd with a
// queue on the backend, and writes a binary job file. A test sets the devserver's scenario, sends
// the file through lp with an upload target as a job option, and waits for the job to end. It then
// compares what the devserver recorded with the job's bytes, and looks at the printer state and
// cupsd's error log. The devserver has to run before cupsd starts, because the backend's
// environment names its CA file.
const char* const kQueue = "nubis";

// Exact match of a whole element, so "paused" does not match a longer reason that merely contains
// it.
bool contains(const std::vector<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// The four fields of one line of a backend's device list, with the quotes around the last two
// removed.
struct DeviceLine {
  std::string deviceClass;
  std::string uri;
  std::string makeAndModel;
  std::string info;
};

// device-class URI "make-and-model" "info", each part separated by one space.
std::optional<DeviceLine> parseDeviceLine(const std::string& line) {
  DeviceLine device;
  std::istringstream in(line);
  if (!(in >> device.deviceClass >> device.uri))
    return std::nullopt;
  if (device.deviceClass != "direct" && device.deviceClass != "file" &&
      device.deviceClass != "network" && device.deviceClass != "serial")
    return std::nullopt;
  // Extraction of the URI stops in front of the space, so each round takes one space, one opening
  // quote, and the text up to the closing quote, which getline consumes but does not store.
  for (std::string* quoted : {&device.makeAndModel, &device.info}) {
    if (in.get() != ' ' || in.get() != '"' || !std::getline(in, *quoted, '"'))
      return std::nullopt;
  }
  if (in.peek() != std::char_traits<char>::eof())
    return std::nullopt;
  return device;
}

class NbpCupsdTest : public ::testing::Test {
 protected:
  // A skip or fatal failure here keeps the test body from running, so the tests can use both
  // servers without checking the pointers.
  void SetUp() override {
    if (auto missing = test_support::privateCupsdMissing({"lp", "lpadmin"}))
      GTEST_SKIP() << *missing;

    devserver_ = DevServerProcess::start();
    ASSERT_NE(devserver_, nullptr);
    ASSERT_NO_FATAL_FAILURE(startCupsd({}));

    // The fixed seed gives the same bytes on every run. They include zero and non-ASCII bytes, and
    // the size, 3145745, is no round multiple of a block, so text handling or a lost last partial
    // block would change the digest.
    std::mt19937 random(7);
    job_.resize(3 * 1024 * 1024 + 17);
    for (char& c : job_)
      c = static_cast<char>(random());
    jobFile_ = work_.path() / "report.bin";
    test_support::writeFile(jobFile_, job_);
  }

  // A cupsd (in place of the one before) with the queue, its backend seeing the SetEnv lines.
  void startCupsd(const std::map<std::string, std::string>& setEnv) {
    // The old cupsd is destroyed before its successor starts, and the queue is made anew below.
    // The CA file is set after the copy, so it wins over an entry of the same name in setEnv.
    cupsd_.reset();
    std::map<std::string, std::string> environment = setEnv;
    environment["CURL_CA_BUNDLE"] = devserver_->caFile();
    cupsd_ = PrivateCupsd::start({NBP_PATH, "nbp", environment});
    ASSERT_NE(cupsd_, nullptr) << "the private cupsd did not start";
    test_support::ChildResult added =
        cupsd_->runTool("lpadmin", {"-p", kQueue, "-v", "nbp://default/", "-E"});
    ASSERT_EQ(added.exitStatus, 0) << added.err;
  }

  // Waits for the job to end, in the given state.
  void expectJobEnd(int jobId, ipp_jstate_t state) const {
    // Rejects the 0 that print() returns on failure. A fatal assertion leaves just this helper, so
    // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_GT(jobId, 0);
    const std::optional<PrivateCupsd::JobState> end = cupsd_->waitForJobEnd(jobId);
    ASSERT_TRUE(end) << cupsd_->errorLog();
    EXPECT_EQ(end->state, state) << cupsd_->errorLog();
  }

  // Sends the job with lp; returns its id, or 0.
  int print(const std::string& target) {
    test_support::ChildResult sent =
        cupsd_->runTool("lp", {"-d", kQueue, "-t", "Quarterly report", "-o",
                               "com.corvana.pdes.k4.nbp.upload-target=" + target, "-o",
                               "com.corvana.pdes.k4.nbp.upload-method=PUT", jobFile_.string()});
    const std::string prefix = std::string("request id is ") + kQueue + "-";
    size_t at = sent.out.find(prefix);
    if (sent.exitStatus != 0 || at == std::string::npos)
      return 0;
    // atoi stops at the first character that is no digit: "request id is nubis-12 (1 file(s))"
    // gives 12.
    return std::atoi(sent.out.c_str() + at + prefix.size());
  }

  // Requests to paths outside /upload/ are left out, so tests can count uploads exactly.
  std::vector<nlohmann::json> uploads() const {
    std::vector<nlohmann::json> found;
    for (const auto& request : devserver_->requests())
      if (request.value("path", "").rfind("/upload/", 0) == 0)
        found.push_back(request);
    return found;
  }

  std::string uploadUrl(const std::string& id) const {
    return "https://" + devserver_->server() + "/upload/" + id;
  }

  // Members are destroyed in reverse order: cupsd goes before the devserver its backend talks to,
  // and the work directory goes last.
  test_support::TempDir work_;
  std::unique_ptr<DevServerProcess> devserver_;
  std::unique_ptr<PrivateCupsd> cupsd_;
  std::string job_;
  fs::path jobFile_;
};

TEST_F(NbpCupsdTest, JobIsUploadedAndCompletes) {
  int jobId = print(uploadUrl("cups-job"));
  ASSERT_NO_FATAL_FAILURE(expectJobEnd(jobId, IPP_JSTATE_COMPLETED));
  std::vector<nlohmann::json> seen = uploads();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].value("method", ""), "PUT");
  EXPECT_EQ(seen[0].value("body_sha256", ""), DevServerProcess::sha256Hex(job_));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(test_support::readFile(fs::path(devserver_->uploadDir()) / "cups-job") == job_);

  std::optional<PrivateCupsd::PrinterState> printer = cupsd_->printerState(kQueue);
  ASSERT_TRUE(printer);
  EXPECT_EQ(printer->state, IPP_PSTATE_IDLE);
  EXPECT_FALSE(contains(printer->reasons, "paused"));
}

// Each job brings its own target: one refused upload must not stop the others' jobs.
TEST_F(NbpCupsdTest, RefusedUploadCancelsTheJobAndTheQueueGoesOn) {
  devserver_->setScenario({{"upload", {{"status", 403}}}});
  int jobId = print(uploadUrl("refused"));
  ASSERT_NO_FATAL_FAILURE(expectJobEnd(jobId, IPP_JSTATE_CANCELED));
  std::optional<PrivateCupsd::PrinterState> printer = cupsd_->printerState(kQueue);
  ASSERT_TRUE(printer);
  EXPECT_NE(printer->state, IPP_PSTATE_STOPPED);
  EXPECT_FALSE(contains(printer->reasons, "paused"));
  EXPECT_NE(cupsd_->errorLog().find("The Nubis Print upload destination did not accept the "
                                    "document, returning error code 403"),
            std::string::npos);

  // The empty scenario replaces the 403, so the second job can complete, provided the queue is
  // still taking jobs.
  devserver_->setScenario(nlohmann::json::object());
  int nextJob = print(uploadUrl("next"));
  ASSERT_NO_FATAL_FAILURE(expectJobEnd(nextJob, IPP_JSTATE_COMPLETED));
}

TEST_F(NbpCupsdTest, RefusedUploadPausesTheQueueWhenTheAdministratorAsks) {
  // The variable reaches the backend through cupsd's configuration, so the cupsd from SetUp is
  // replaced by one that has it.
  ASSERT_NO_FATAL_FAILURE(startCupsd({{"NBP_PAUSE_QUEUE_ON_FAILURE", "Yes"}}));
  devserver_->setScenario({{"upload", {{"status", 403}}}});
  int jobId = print(uploadUrl("refused"));
  ASSERT_NO_FATAL_FAILURE(expectJobEnd(jobId, IPP_JSTATE_CANCELED));
  std::optional<PrivateCupsd::PrinterState> printer = cupsd_->printerState(kQueue);
  ASSERT_TRUE(printer);
  EXPECT_EQ(printer->state, IPP_PSTATE_STOPPED);
  EXPECT_TRUE(contains(printer->reasons, "paused"));
}

TEST_F(NbpCupsdTest, CancelStopsTheUploadWithoutPausingTheQueue) {
  // The destination holds the upload open until the job is cancelled.
  devserver_->setScenario({{"upload", {{"delay_ms", 120000}}}});
  int jobId = print(uploadUrl("held"));
  ASSERT_GT(jobId, 0);
  // Without this wait the cancel could reach a job whose backend has not started, and the test
  // would not show that a running upload is stopped.
  ASSERT_TRUE(test_support::waitUntil([&] {
    return cupsd_->errorLog().find("Started backend " + cupsd_->backendPath().string()) !=
           std::string::npos;
  }));

  test_support::ChildResult cancelled = cupsd_->runTool("cancel", {std::to_string(jobId)});
  ASSERT_EQ(cancelled.exitStatus, 0) << cancelled.err;
  std::optional<PrivateCupsd::JobState> end = cupsd_->waitForJobEnd(jobId);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, IPP_JSTATE_CANCELED);
  // The backend is gone (cupsd has reaped it) and left the queue as it was.
  EXPECT_TRUE(test_support::waitUntil([&] {
    // The start message has the path without parentheses, so this matches a later message about
    // the process and not the one awaited above.
    return cupsd_->errorLog().find("(" + cupsd_->backendPath().string() + ")") != std::string::npos;
  }));
  std::optional<PrivateCupsd::PrinterState> printer = cupsd_->printerState(kQueue);
  ASSERT_TRUE(printer);
  EXPECT_NE(printer->state, IPP_PSTATE_STOPPED);
  EXPECT_FALSE(contains(printer->reasons, "paused"));
}

// examples/print-to-cloud as a registered user runs it: the real cloudreg asks the service for a
// target, and the job goes through the queue to it.
TEST_F(NbpCupsdTest, ExampleScriptSendsAFileWithATargetOfItsOwn) {
  const std::string token = "example-script-token-0123456789";
  const fs::path tokenFile = work_.path() / "token";
  test_support::writeFile(tokenFile, token);
  test_support::ChildOptions run;
  // In the script, $1 to $3 are the registration program, server and token file, and $4 to $6 are
  // the example script, queue and job file. The token arrives on standard input, not as an
  // argument, and && keeps the job from being sent if registration fails.
  run.argv = {WITH_SECRET_SERVICE,
              "/bin/sh",
              "-c",
              "\"$1\" \"$2\" ada@example.test <\"$3\" && exec \"$4\" \"$5\" \"$6\"",
              "sh",
              CLOUDREG_TEST_REGISTER,
              devserver_->server(),
              tokenFile.string(),
              PRINT_TO_CLOUD,
              kQueue,
              jobFile_.string()};
  const char* path = std::getenv("PATH");
  // CLOUDREG_DIR comes first so that its cloudreg is found before an installed one. CUPS_SERVER
  // directs the script's lp to the private cupsd, since this child is not started through runTool.
  run.env = {{"PATH", std::string(CLOUDREG_DIR) + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
             {"CUPS_SERVER", cupsd_->server()},
             {"CUPS_ENCRYPTION", "Never"},
             {"CURL_CA_BUNDLE", devserver_->caFile()}};
  test_support::ChildResult sent = test_support::runChild(run);
  ASSERT_EQ(sent.exitStatus, 0) << sent.out << sent.err;
  const std::string prefix = std::string("request id is ") + kQueue + "-";
  const size_t at = sent.out.find(prefix);
  ASSERT_NE(at, std::string::npos) << sent.out;
  // The target lets anyone who has it upload: the script shows neither it nor the token.
  EXPECT_EQ(sent.out.find("/upload"), std::string::npos) << sent.out;
  // Both streams are searched, and the text is not added to the failure message, which would
  // otherwise show the token.
  EXPECT_EQ((sent.out + sent.err).find(token), std::string::npos);

  std::optional<PrivateCupsd::JobState> end =
      cupsd_->waitForJobEnd(std::atoi(sent.out.c_str() + at + prefix.size()));
  ASSERT_TRUE(end) << cupsd_->errorLog();
  EXPECT_EQ(end->state, IPP_JSTATE_COMPLETED) << cupsd_->errorLog();
  std::vector<nlohmann::json> seen = uploads();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].value("body_sha256", ""), DevServerProcess::sha256Hex(job_));
}

TEST_F(NbpCupsdTest, BackendListsTheDeviceAsCupsdParsesIt) {
  // What the device discovery reads from a backend run without arguments:
  // device-class URI "make-and-model" "info".
  test_support::ChildOptions run;
  run.argv = {cupsd_->backendPath().string()};
  test_support::ChildResult listed = test_support::runChild(run);
  ASSERT_EQ(listed.exitStatus, 0);

  std::istringstream lines(listed.out);
  std::vector<std::string> uris;
  for (std::string line; std::getline(lines, line);) {
    std::optional<DeviceLine> device = parseDeviceLine(line);
    ASSERT_TRUE(device) << line;
    EXPECT_EQ(device->deviceClass, "network");
    // Just the scheme's start is checked, as the list may hold other devices than the default one.
    EXPECT_EQ(device->uri.substr(0, 3), "nbp");
    uris.push_back(device->uri);
    if (device->uri == "nbp://default/") {
      EXPECT_EQ(device->makeAndModel, "Nubis Print");
      EXPECT_EQ(device->info, "Nubis Print");
    }
  }
  // Also fails on an empty listing, which the loop above would pass without a single check.
  EXPECT_TRUE(contains(uris, "nbp://default/"));

  // The queue made from that URI exists and takes jobs.
  std::optional<PrivateCupsd::PrinterState> printer = cupsd_->printerState(kQueue);
  ASSERT_TRUE(printer);
  EXPECT_EQ(printer->state, IPP_PSTATE_IDLE);
}

}  // namespace
