// cloudreg's release agent in a desktop session of an ordinary user (nobody), with a real Secret
// Service and a notification daemon, against a private cupsd whose cloud queue holds its jobs and
// the devserver. Jobs are sent with lp without an upload target, as applications send them.
#include "ChildProcess.h"
#include "DevServerProcess.h"
#include "PrivateCupsd.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;
using devserver_testing::DevServerProcess;
using test_support::PrivateCupsd;

namespace {

// Runs the release agent end to end: lp or GTK's dialog puts jobs on a queue that holds them, and
// the tests watch what becomes of them through three windows, the job states in cupsd, the
// requests the devserver recorded, and the files the session writes. The fixture starts the
// devserver first, then cupsd, then adds the queue; a test starts the session itself, before or
// after printing, as its case needs. Test and session talk through files in the session directory,
// such as "started", "stop", "invoke" and "register". Checks that something does not happen wait a
// few seconds before they look.
const char* const kQueue = "cloud";
const char* const kUser = "nobody";

// Counts matches that do not overlap, as the search goes on behind each match: "aa" occurs once in
// "aaa". The text sought must not be empty, or the search would never advance.
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
    ++n;
  return n;
}

// The queue line nbp(8) gives administrators, with this test's queue name.
std::vector<std::string> documentedQueueLine() {
  // A page that cannot be opened yields no lines, so the result is empty and SetUp's assertion
  // reports it.
  std::ifstream page(NBP_MANUAL);
  for (std::string line; std::getline(page, line);) {
    // The manual's source writes a hyphen as "\-", so the backslashes go before anything is
    // compared.
    std::erase(line, '\\');
    if (line.rfind("lpadmin ", 0) != 0 || line.find("job-hold-until-default") == std::string::npos)
      continue;
    std::vector<std::string> words;
    std::string word;
    // The added space ends the last word too. Words are split at spaces alone, without regard to
    // quotes, and runs of spaces give no empty words.
    for (char c : line + " ") {
      if (c != ' ') {
        word += c;
      } else if (!word.empty()) {
        words.push_back(word);
        word.clear();
      }
    }
    words.erase(words.begin());  // lpadmin
    // With "lpadmin -p office -E" the words are by now "-p", "office", "-E", and "office" becomes
    // "cloud". The bound leaves out the last word, which has no successor to replace.
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
      if (words[i] == "-p")
        words[i + 1] = kQueue;
    return words;
  }
  return {};
}

// The JobPrivateValues line exactly as nbp(8) shows it.
std::string documentedPolicyLine() {
  std::ifstream page(NBP_MANUAL);
  for (std::string line; std::getline(page, line);) {
    std::erase(line, '\\');
    // The line must begin with the directive; a mention of it within a sentence does not count.
    // SetUp hands the whole line to cupsd's configuration.
    if (line.rfind("JobPrivateValues ", 0) == 0)
      return line;
  }
  return {};
}

// Whether user, asking cupsd over IPP, sees the job's upload target.
bool seesTarget(const PrivateCupsd& cupsd, int job, const std::string& user) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  const std::string uri = "ipp://" + cupsd.server() + "/jobs/" + std::to_string(job);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  // cupsd compares this name with the job's owner when it decides which private values to leave
  // out of its answer.
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               user.c_str());
  const test_support::IppAnswer answer = cupsd.ask(request);
  // IPP_TAG_ZERO accepts the attribute whatever its value type. No answer from cupsd also gives
  // false, just as a hidden attribute does.
  return answer && ippFindAttribute(answer.get(), "com.corvana.pdes.k4.nbp.upload-target",
                                    IPP_TAG_ZERO) != nullptr;
}

// The ids of user's subscriptions in cupsd; nullopt when it does not answer.
std::optional<std::vector<int>> subscriptionsOf(const PrivateCupsd& cupsd,
                                                const std::string& user) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_SUBSCRIPTIONS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               user.c_str());
  // Limits the answer to the subscriptions of the user named above.
  ippAddBoolean(request, IPP_TAG_OPERATION, "my-subscriptions", 1);
  const test_support::IppAnswer answer = cupsd.ask(request);
  // cupsd answers "not found" when the user has no subscriptions; that is an empty list here, not
  // a failure. Other error statuses give nullopt, so a caller can tell "none" from "don't know".
  if (!answer || (ippGetStatusCode(answer.get()) > IPP_STATUS_OK_CONFLICTING &&
                  ippGetStatusCode(answer.get()) != IPP_STATUS_ERROR_NOT_FOUND))
    return std::nullopt;
  std::vector<int> ids;
  // The attributes of all subscriptions come in one flat list, with nameless separators between
  // the groups; hence the null check before the name is compared.
  for (ipp_attribute_t* a = ippFirstAttribute(answer.get()); a != nullptr;
       a = ippNextAttribute(answer.get()))
    if (ippGetName(a) != nullptr && std::string_view(ippGetName(a)) == "notify-subscription-id")
      ids.push_back(ippGetInteger(a, 0));
  return ids;
}

// Fixture with a fresh devserver, cupsd, queue and work directory for each test. It does not start
// the session, since some tests must print first or set a scenario before the agent asks for
// anything.
class AgentCupsdTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion returns from here at once and the test body is not run, but
  // TearDown still is, so it must cope with members that were never set.
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "a private cupsd and a session of another user need root";
    passwd* user = ::getpwnam(kUser);
    if (test_support::findProgram("cupsd").empty() || test_support::findProgram("lp").empty() ||
        test_support::findProgram("setpriv").empty() || test_support::findProgram("gs").empty() ||
        user == nullptr)
      GTEST_SKIP() << "cupsd, lp, setpriv, gs or the user nobody is missing";
    uid_ = user->pw_uid;
    gid_ = user->pw_gid;

    // Must come before cupsd, whose nbp backend is given this server's CA file in its environment.
    devserver_ = DevServerProcess::start();
    ASSERT_NE(devserver_, nullptr);
    // Under the policy nbp(8) gives: the owner, and so the agent, still sees the target.
    const std::string privateValues = documentedPolicyLine();
    ASSERT_NE(privateValues.find("com.corvana.pdes.k4.nbp.upload-target"), std::string::npos)
        << "no JobPrivateValues line in nbp(8)";
    cupsd_ = PrivateCupsd::start({NBP_PATH, "nbp", {{"CURL_CA_BUNDLE", devserver_->caFile()}}}, {},
                                 {"JobPrivateAccess default", privateValues});
    ASSERT_NE(cupsd_, nullptr) << "the private cupsd did not start";
    const std::vector<std::string> queueLine = documentedQueueLine();
    ASSERT_FALSE(queueLine.empty()) << "no lpadmin line with job-hold-until-default in nbp(8)";
    // The queue is made with the documented options, so the tests also fail when the manual's line
    // no longer works. Its job-hold-until-default is what makes new jobs wait for the agent.
    test_support::ChildResult added = cupsd_->runTool("lpadmin", queueLine);
    ASSERT_EQ(added.exitStatus, 0) << added.err;

    // What the session's user must read or write.
    fs::permissions(work_.path(), fs::perms(0755));
    session_ = work_.path() / "session";
    tmp_ = work_.path() / "tmp";
    // The test runs as root but the session as nobody, who could not create files in directories
    // that root owns.
    for (const fs::path& dir : {session_, tmp_}) {
      fs::create_directory(dir);
      ASSERT_EQ(::chown(dir.c_str(), uid_, gid_), 0);
    }
    ca_ = work_.path() / "ca.pem";
    fs::copy_file(devserver_->caFile(), ca_);
    // The client programs read this copy as nobody, so its mode is set whatever the original's
    // was.
    fs::permissions(ca_, fs::perms(0644));
    // Handed to the register program on standard input. The refused-token test looks for this same
    // text in the agent's log.
    test_support::writeFile(session_ / "token", "tok-agent-test\n");

    // An application's PDF, made at test time.
    pdf_ = work_.path() / "report.pdf";
    test_support::ChildOptions gs;
    gs.argv = {test_support::findProgram("gs"),
               "-q",
               "-dBATCH",
               "-dNOPAUSE",
               "-dSAFER",
               "-sDEVICE=pdfwrite",
               "-sOutputFile=" + pdf_.string(),
               EXAMPLE_JOB};
    // Without the PDF no test could print, so a failed Ghostscript run ends the setup.
    ASSERT_EQ(test_support::runChild(gs).exitStatus, 0);
  }

  // agent_ is empty when the test was skipped or never started a session. When startSession failed
  // after the spawn it is set, and the session is still told to stop.
  void TearDown() override {
    if (agent_)
      stopSession();
  }

  // `program` run as the test's user, talking to the private cupsd.
  test_support::ChildOptions asUser(const std::vector<std::string>& program) const {
    test_support::ChildOptions run;
    // setpriv changes the ids and then becomes the program itself. The groups are cleared because
    // the child would otherwise keep root's supplementary ones.
    run.argv = {test_support::findProgram("setpriv"), "--reuid=" + std::to_string(uid_),
                "--regid=" + std::to_string(gid_), "--clear-groups"};
    run.argv.insert(run.argv.end(), program.begin(), program.end());
    // CUPS_SERVER keeps the programs away from a cupsd the machine may be running, and TMPDIR
    // points to a directory the user can write.
    run.env = {{"CUPS_SERVER", cupsd_->server()},
               {"CUPS_ENCRYPTION", "Never"},
               {"TMPDIR", tmp_.string()},
               {"USER", kUser}};
    return run;
  }

  // The same, with the client programs and the test service they register with.
  test_support::ChildOptions asUserWithCloudreg(const std::vector<std::string>& program) const {
    test_support::ChildOptions run = asUser(program);
    run.env.insert({{"CURL_CA_BUNDLE", ca_.string()},
                    {"CLOUDREG", CLOUDREG},
                    {"CLOUDREG_TEST_REGISTER", CLOUDREG_TEST_REGISTER},
                    {"SERVER", devserver_->server()},
                    {"STEP_DIR", session_.string()}});
    return run;
  }

  // Spawns the session and waits up to 60 seconds for its "started" file. A failed assertion
  // leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to end the test as
  // well. With registerLater the session begins unregistered, until the test writes the "register"
  // file.
  void startSession(bool registerLater = false) {
    test_support::ChildOptions run = asUserWithCloudreg({WITH_SECRET_SERVICE, AGENT_SESSION});
    run.env.insert(
        {{"PYTHON3", PYTHON3},
         {"QT_QPA_PLATFORM", "offscreen"},
         {"REGISTER_LATER", registerLater ? std::optional<std::string>("1") : std::nullopt}});
    run.ownProcessGroup = true;
    agent_ = test_support::ChildProcess::spawn(run);
    ASSERT_TRUE(agent_);
    ASSERT_TRUE(test_support::waitUntil([&] { return fs::exists(session_ / "started"); },
                                        std::chrono::seconds(60)))
        << "the session did not start";
  }

  // Asks for the end through a file and allows 30 seconds. As TearDown calls this, a session that
  // ends with a non-zero status fails a test whose own checks passed. On a timeout agent_ stays
  // set and is left to its destructor.
  void stopSession() {
    test_support::writeFile(session_ / "stop", "");
    std::optional<test_support::ChildResult> end = agent_->wait(std::chrono::seconds(30));
    ASSERT_TRUE(end) << "the session did not end";
    EXPECT_EQ(end->exitStatus, 0) << end->out << end->err << agentLog();
    agent_.reset();
  }

  // Read anew at each call, so a wait loop or a failure message gets the current text.
  std::string agentLog() const { return test_support::readFile(session_ / "agent.err"); }
  std::string notifications() const {
    return test_support::readFile(session_ / "notifications.log");
  }

  // Sends a file as user with lp; returns the job id, or 0.
  int print(const std::string& user, const std::string& title,
            const std::vector<std::string>& options = {}) {
    // The options go before the file name, which comes last: lp -U nobody -d cloud -t Later -H
    // 03:30 report.pdf.
    std::vector<std::string> arguments = {"-U", user, "-d", kQueue, "-t", title};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(pdf_.string());
    test_support::ChildResult sent = cupsd_->runTool("lp", arguments);
    const std::string prefix = std::string("request id is ") + kQueue + "-";
    const std::size_t at = sent.out.find(prefix);
    EXPECT_EQ(sent.exitStatus, 0) << sent.err;
    if (sent.exitStatus != 0 || at == std::string::npos)
      return 0;
    // lp answers "request id is cloud-12 (1 file(s))"; atoi starts behind the prefix and stops at
    // the space, giving 12. Job ids start at 1, so 0 is free to mean failure.
    return std::atoi(sent.out.c_str() + at + prefix.size());
  }

  // Gives 0 when cupsd has no state for the job. IPP's job states start at 3, so 0 equals none of
  // those the tests compare with.
  int state(int job) const {
    std::optional<PrivateCupsd::JobState> s = cupsd_->jobState(job);
    return s ? s->state : 0;
  }

  // Waits for this one state: a job that is cancelled or aborted uses up the 90 seconds and then
  // gives false.
  bool completes(int job) const {
    return test_support::waitUntil([&] { return state(job) == IPP_JSTATE_COMPLETED; },
                                   std::chrono::seconds(90));
  }

  std::vector<nlohmann::json> requests(const std::string& prefix) const {
    std::vector<nlohmann::json> found;
    // The prefix must stand at the start of the path, so "/upload/" does not match
    // "/api/my_prints/v1/upload_target".
    for (const auto& request : devserver_->requests())
      if (request.value("path", "").rfind(prefix, 0) == 0)
        found.push_back(request);
    return found;
  }

  std::string pdf() const { return test_support::readFile(pdf_); }

  // Declared first and so destroyed last: the directory outlives the session and the servers
  // declared below it.
  test_support::TempDir work_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  fs::path session_, tmp_, ca_, pdf_;
  std::unique_ptr<DevServerProcess> devserver_;
  std::unique_ptr<PrivateCupsd> cupsd_;
  // Declared last, so that a session still running is let go before the cupsd and the devserver it
  // talks to.
  std::optional<test_support::ChildProcess> agent_;
};

TEST_F(AgentCupsdTest, UsersHeldJobIsUploadedAndOtherJobsAreLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(startSession());
  // Held until a time by its owner, and another user's job: neither is the agent's.
  const std::time_t later = std::time(nullptr) + 12 * 3600;
  char at[8];
  // lp reads the time of -H as UTC, hence gmtime. At 15:30 UTC this gives "03:30", which lp takes
  // as the next day's; twelve hours keep it far from now in either direction.
  std::strftime(at, sizeof at, "%H:%M", std::gmtime(&later));
  const int timed = print(kUser, "Later", {"-H", at});
  const int bobs = print("bob", "Bobs report");
  // Sent last, so when it completes the other two jobs have been in the queue for longer and the
  // agent has had its chance at them.
  const int mine = print(kUser, "Quarterly report");
  ASSERT_GT(timed, 0);
  ASSERT_GT(bobs, 0);
  ASSERT_GT(mine, 0);

  ASSERT_TRUE(completes(mine)) << agentLog() << cupsd_->errorLog();
  const auto targets = requests("/api/my_prints/v1/upload_target");
  ASSERT_EQ(targets.size(), 1u) << agentLog();
  // The service is given the job's title with ".pdf" added, not the name of the printed file,
  // report.pdf.
  EXPECT_EQ(nlohmann::json::parse(targets[0].value("body", "{}")).value("file_name", ""),
            "Quarterly report.pdf");
  const auto uploads = requests("/upload/");
  ASSERT_EQ(uploads.size(), 1u);
  // The queue takes the application's PDF as it is.
  EXPECT_EQ(uploads[0].value("body_sha256", ""), DevServerProcess::sha256Hex(pdf()));

  std::this_thread::sleep_for(std::chrono::seconds(3));  // a few more looks of the agent
  EXPECT_EQ(state(bobs), IPP_JSTATE_HELD);
  EXPECT_EQ(state(timed), IPP_JSTATE_HELD);
  // Counted again after the pause: still the one request for the user's own job, so the agent did
  // not even ask for a target for the others.
  EXPECT_EQ(requests("/api/my_prints/v1/upload_target").size(), 1u);
  // The target is a credential: only its owner sees it, and the agent never writes it.
  EXPECT_TRUE(seesTarget(*cupsd_, mine, kUser));
  EXPECT_FALSE(seesTarget(*cupsd_, mine, "bob"));
  EXPECT_EQ(agentLog().find("/upload/"), std::string::npos) << agentLog();
  // A release that works is silent; the user hears only of trouble.
  EXPECT_EQ(count(notifications(), " Notify "), 0) << notifications();
}

TEST_F(AgentCupsdTest, JobsHeldBeforeTheAgentStartsAreUploaded) {
  // Printed before there is an agent, so it gets no event for these jobs and has to find them by
  // asking cupsd when it starts.
  const int first = print(kUser, "one");
  const int second = print(kUser, "two");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Checked before the session starts: a queue that held nothing would let the jobs through
  // without the agent, and the test would show nothing.
  ASSERT_EQ(state(first), IPP_JSTATE_HELD) << "the queue did not hold the job";

  ASSERT_NO_FATAL_FAILURE(startSession());
  EXPECT_TRUE(completes(first)) << agentLog();
  EXPECT_TRUE(completes(second)) << agentLog();
  EXPECT_EQ(requests("/upload/").size(), 2u);
}

TEST_F(AgentCupsdTest, FiftyJobsAtOnceAreEachUploadedOnce) {
  ASSERT_NO_FATAL_FAILURE(startSession());
  std::vector<int> jobs;
  for (int i = 0; i < 50; ++i)
    jobs.push_back(print(kUser, "job " + std::to_string(i)));
  // The ids are checked here, not while printing, so that the fifty jobs arrive as close together
  // as lp allows.
  for (int job : jobs) {
    ASSERT_GT(job, 0);
    ASSERT_TRUE(completes(job)) << "job " << job << "\n" << agentLog();
  }
  // Leaves time for a second upload of some job to show up in the counts below.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto uploads = requests("/upload/");
  EXPECT_EQ(uploads.size(), 50u);
  std::set<std::string> paths;
  for (const auto& upload : uploads)
    paths.insert(upload.value("path", ""));
  // The number of requests is not enough: one job sent twice to its target and another left out
  // would also make 50, but only 49 different paths.
  EXPECT_EQ(paths.size(), 50u);
  EXPECT_EQ(requests("/api/my_prints/v1/upload_target").size(), 50u);
}

TEST_F(AgentCupsdTest, UnregisteredUserIsNotifiedOnceAndTheJobsGoOutAfterRegistering) {
  ASSERT_NO_FATAL_FAILURE(startSession(/*registerLater=*/true));
  const int first = print(kUser, "one");
  ASSERT_TRUE(test_support::waitUntil([&] { return count(notifications(), " Notify ") > 0; },
                                      std::chrono::seconds(30)))
      << agentLog();
  // Sent after the first notification has appeared, to show that a further waiting job does not
  // raise another.
  const int second = print(kUser, "two");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(state(first), IPP_JSTATE_HELD);
  EXPECT_EQ(state(second), IPP_JSTATE_HELD);
  EXPECT_EQ(count(notifications(), " Notify "), 1) << notifications();
  EXPECT_NE(notifications().find("register"), std::string::npos) << notifications();
  // Without a registration the agent does not turn to the service at all.
  EXPECT_TRUE(requests("/api/my_prints/v1/upload_target").empty());

  // The notification's action opens the registration window.
  test_support::writeFile(session_ / "invoke", "");
  EXPECT_TRUE(test_support::waitUntil([&] { return fs::exists(session_ / "window"); },
                                      std::chrono::seconds(30)))
      << "no registration window\n"
      << agentLog();

  // The running session registers now. Both jobs must go out without a restart of the agent and
  // without being printed again.
  test_support::writeFile(session_ / "register", "");
  EXPECT_TRUE(completes(first)) << agentLog();
  EXPECT_TRUE(completes(second)) << agentLog();
  EXPECT_EQ(requests("/upload/").size(), 2u);
}

TEST_F(AgentCupsdTest, RefusedTokenKeepsTheJobHeldAndAsksForRegistration) {
  // Set before the session starts, so that the agent's very first request is refused.
  devserver_->setScenario(
      {{"upload_target", {{"status", 401}, {"json", {{"error", "invalid token"}}}}}});
  ASSERT_NO_FATAL_FAILURE(startSession());
  const int job = print(kUser, "one");
  ASSERT_TRUE(test_support::waitUntil([&] { return count(notifications(), " Notify ") > 0; },
                                      std::chrono::seconds(30)))
      << agentLog();
  // Time for a second notification or a late upload, both of which are ruled out below.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(state(job), IPP_JSTATE_HELD);
  EXPECT_NE(notifications().find("register"), std::string::npos) << notifications();
  EXPECT_EQ(count(notifications(), " Notify "), 1) << notifications();
  EXPECT_TRUE(requests("/upload/").empty());
  // Why it waits is logged, the token is not.
  EXPECT_NE(agentLog().find("Error Domain="), std::string::npos) << agentLog();
  EXPECT_EQ(agentLog().find("tok-agent-test"), std::string::npos);
}

TEST_F(AgentCupsdTest, RefusingServiceKeepsTheJobHeldAndItIsTriedAgain) {
  devserver_->setScenario({{"upload_target", {{"status", 503}, {"body", "down"}}}});
  ASSERT_NO_FATAL_FAILURE(startSession());
  const int job = print(kUser, "one");
  const int cancelled = print(kUser, "two");
  // When each round of tries (one per job) came: the pauses between them grow.
  std::vector<std::chrono::steady_clock::time_point> rounds;
  ASSERT_TRUE(test_support::waitUntil(
      [&] {
        // Two jobs wait, so each round makes two requests: five requests are two whole rounds and
        // one begun. The time noted is that of the look which found the round, not of the request
        // itself.
        const std::size_t tries = requests("/api/my_prints/v1/upload_target").size();
        while (rounds.size() < tries / 2)
          rounds.push_back(std::chrono::steady_clock::now());
        return rounds.size() >= 3;
      },
      std::chrono::seconds(60)))
      << agentLog();
  // Three rounds give two pauses: rounds at 0, 2 and 6 seconds would make 2 and then 4. Equal
  // pauses fail.
  EXPECT_GT(rounds[2] - rounds[1], rounds[1] - rounds[0]);
  EXPECT_EQ(state(job), IPP_JSTATE_HELD);
  // One notification for at least six failed tries: neither the second job nor a new round adds
  // one.
  EXPECT_EQ(count(notifications(), " Notify "), 1) << notifications();
  EXPECT_NE(notifications().find("cloud service"), std::string::npos) << notifications();
  // Registering again would not help against a 503, so the text must not ask for it as it does
  // after a 401.
  EXPECT_EQ(notifications().find("register"), std::string::npos) << notifications();

  EXPECT_TRUE(requests("/upload/").empty());

  // The user cancels one of the waiting jobs: it stays cancelled when the service is back.
  ASSERT_EQ(cupsd_->runTool("cancel", {"-U", kUser, std::to_string(cancelled)}).exitStatus, 0);
  // The service comes back only after the cancel; the other way round the agent could upload the
  // job before it was cancelled.
  devserver_->setScenario(nlohmann::json::object());
  EXPECT_TRUE(completes(job)) << agentLog();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(requests("/upload/").size(), 1u);
  EXPECT_EQ(state(cancelled), IPP_JSTATE_CANCELED);
}

// An application's job: GTK's print dialog sends it to the cloud queue, with nothing of ours.
TEST_F(AgentCupsdTest, JobFromGtkPrintDialogReachesTheService) {
  if (test_support::findProgram("Xvfb").empty() || test_support::findProgram("xdotool").empty())
    GTEST_SKIP() << "Xvfb or xdotool is missing";
  ASSERT_NO_FATAL_FAILURE(startSession());
  test_support::ChildOptions run =
      asUser({GTK_PRINT_DIALOG, "--printer", kQueue, "--text", "Dialog page"});
  // HOME is a directory the user owns, and DISPLAY gets no value, so the dialog does not open on
  // the screen of whoever runs the tests.
  run.env.insert({{"HOME", tmp_.string()},
                  {"GTK_A11Y", "none"},
                  {"NO_AT_BRIDGE", "1"},
                  {"DISPLAY", std::nullopt}});
  run.timeout = std::chrono::seconds(90);
  test_support::ChildResult printed = test_support::runChild(run);
  ASSERT_EQ(printed.exitStatus, 0) << printed.out << printed.err;

  // Waits for the upload, not for the job's state: the dialog sent the job, so there is no id from
  // print() to ask for.
  ASSERT_TRUE(test_support::waitUntil([&] { return requests("/upload/").size() == 1; },
                                      std::chrono::seconds(60)))
      << agentLog() << cupsd_->errorLog();
  const auto targets = requests("/api/my_prints/v1/upload_target");
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(targets[0].value("body", "{}")).value("file_name", ""),
            "Dialog page.pdf");
  const std::string id =
      requests("/upload/")[0].value("path", "").substr(std::string("/upload/").size());
  // The devserver stores an upload under the last part of its path: "/upload/ab12" is the file
  // "ab12". GTK made this PDF itself, so there is no digest to compare and its first bytes must
  // do.
  EXPECT_EQ(test_support::readFile(fs::path(devserver_->uploadDir()) / id).rfind("%PDF-", 0), 0u);
}

// One pass for scripts: it says by its status whether the jobs went out.
// cupsd restarted under a running agent, as a package update does: jobs sent afterwards still go
// out, and the subscription the agent lost is not left in cupsd until its lease ends.
TEST_F(AgentCupsdTest, SchedulerRestartedUnderTheAgentKeepsOneSubscription) {
  ASSERT_NO_FATAL_FAILURE(startSession());
  std::optional<std::vector<int>> before;
  ASSERT_TRUE(test_support::waitUntil([&] {
    // Keeps the last answer for the comparison below. No answer and an empty list both mean
    // waiting on.
    before = subscriptionsOf(*cupsd_, kUser);
    return before && before->size() == 1;
  })) << agentLog();
  // Away for longer than the agent's second between two questions, so that it notices.
  ASSERT_TRUE(cupsd_->restart(std::chrono::seconds(3)));
  const int job = print(kUser, "after the restart");
  ASSERT_GT(job, 0);
  // Once this job is through, the agent has found the new cupsd, and the subscriptions can be read
  // without a further wait.
  EXPECT_TRUE(completes(job)) << agentLog();
  const std::optional<std::vector<int>> after = subscriptionsOf(*cupsd_, kUser);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u) << "subscriptions before the restart: " << before->front();
  // If the id was 7 before, {7, 8} would mean that the old subscription was left behind, and {7}
  // that the agent never made a new one; only a single other id passes both checks.
  EXPECT_NE(after->front(), before->front());
}

TEST_F(AgentCupsdTest, ReleaseHeldJobsCommandDoesOnePass) {
  const int job = print(kUser, "one");
  ASSERT_GT(job, 0);
  // No session is started here, so only the command can release the job. Both passes run in one
  // shell under one Secret Service, so that the second finds what registering stored. The shell's
  // own status is that of its last echo, which is why each pass prints its status for the checks
  // below. If registering fails, the second pass is left out and "registered" shows the failure's
  // status.
  test_support::ChildOptions run =
      asUserWithCloudreg({WITH_SECRET_SERVICE, "/bin/sh", "-c",
                          "\"$CLOUDREG\" --release-held-jobs; echo \"unregistered $?\"; "
                          "\"$CLOUDREG_TEST_REGISTER\" \"$SERVER\" <\"$STEP_DIR/token\" && "
                          "\"$CLOUDREG\" --release-held-jobs; echo \"registered $?\""});
  test_support::ChildResult ran = test_support::runChild(run);
  ASSERT_EQ(ran.exitStatus, 0) << ran.err;
  EXPECT_NE(ran.out.find("unregistered 1\n"), std::string::npos) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("registered 0\n"), std::string::npos) << ran.out << ran.err;
  // The first pass must have left the job held, or the second would have had nothing to release.
  EXPECT_TRUE(completes(job)) << ran.err;
  EXPECT_EQ(requests("/upload/").size(), 1u);
}

}  // namespace
