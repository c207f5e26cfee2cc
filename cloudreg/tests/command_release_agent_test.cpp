// The release agent's parts that need no scheduler: the file name it asks a target for, its
// command line, and its per-user lock. The agent against a real cupsd is
// tests/cupsd/AgentCupsdTest.cpp.
#include "ChildProcess.h"
#include "FreePort.h"
#include "ScopedEnv.h"
#include "TempDir.h"
#include "VPAgentLock.h"
#include "VPCommandLine.h"
#include "VPReleaseAgent.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace {

TEST(ReleaseAgent, FileNameFromTheJobsTitleAndFormat) {
  struct Case {
    std::string title;
    std::string format;
    std::string name;
  };
  const Case cases[] = {
      {"Quarterly report", "application/pdf", "Quarterly report.pdf"},
      {"report.PDF", "application/pdf", "report.PDF"},
      {"/home/ann/letters/draft.ps", "application/postscript", "draft.ps"},
      {"notes", "text/plain; charset=utf-8", "notes.txt"},
      {"photo.jpeg", "image/jpeg", "photo.jpeg"},
      {"scan", "application/octet-stream", "scan"},
      {"", "application/pdf", "job-42.pdf"},
      {"folder/", "application/pdf", "job-42.pdf"},
      {"..", "", "job-42"},
      {"tab\there\n", "", "tabhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(VPUploadFileNameForJob(c.title, c.format, 42), c.name);
  }
}

TEST(ReleaseAgent, CommandLineModes) {
  const char* agent[] = {"cloudreg", "--agent"};
  EXPECT_EQ(VPParseCommandLine(2, agent).mode, VPCommandLine::Mode::Agent);
  const char* pass[] = {"cloudreg", "--release-held-jobs"};
  EXPECT_EQ(VPParseCommandLine(2, pass).mode, VPCommandLine::Mode::ReleaseHeldJobs);
  const char* withUrl[] = {"cloudreg", "--agent", "vaporprint://x"};
  EXPECT_EQ(VPParseCommandLine(3, withUrl).mode, VPCommandLine::Mode::Usage);
}

namespace fs = std::filesystem;

// `cloudreg --agent` beside a scheduler that is not there: it keeps running, asking again.
test_support::ChildOptions agentIn(const fs::path& runtime, const std::string& mode = "--agent") {
  test_support::ChildOptions run;
  run.argv = {CLOUDREG_PATH, mode};
  run.env = {{"XDG_RUNTIME_DIR", runtime.string()},
             {"CUPS_SERVER", "127.0.0.1:" + std::to_string(test_support::freePort())},
             {"CUPS_ENCRYPTION", "Never"}};
  return run;
}

// The running agent writes its process id into the lock file once it holds the lock.
bool holdsTheLock(const fs::path& runtime, pid_t pid) {
  return test_support::waitUntil([&] {
    return test_support::readFile(runtime / "cloudreg-agent.lock") == std::to_string(pid) + "\n";
  });
}

TEST(AgentLock, SecondAgentExitsWhileTheFirstRunsAndAKilledOneBlocksNoOne) {
  test_support::TempDir runtime;
  std::optional<test_support::ChildProcess> first =
      test_support::ChildProcess::spawn(agentIn(runtime.path()));
  ASSERT_TRUE(first);
  ASSERT_TRUE(holdsTheLock(runtime.path(), first->pid()));

  const test_support::ChildResult second = test_support::runChild(agentIn(runtime.path()));
  ASSERT_TRUE(second.exited) << second.err;
  EXPECT_EQ(second.exitStatus, 0);
  ASSERT_EQ(second.errLines().size(), 1u) << second.err;
  EXPECT_NE(second.err.find("The release agent already runs for this user (process " +
                            std::to_string(first->pid()) + "); this one exits"),
            std::string::npos)
      << second.err;
  EXPECT_FALSE(first->wait(std::chrono::milliseconds(0))) << "the first agent ended";

  // One pass neither waits for the agent nor defers to it: it tries cupsd, which is not there.
  const test_support::ChildResult pass =
      test_support::runChild(agentIn(runtime.path(), "--release-held-jobs"));
  ASSERT_TRUE(pass.exited) << pass.err;
  EXPECT_EQ(pass.exitStatus, VPReleaseFailed) << pass.err;
  EXPECT_EQ(pass.err.find("already runs"), std::string::npos) << pass.err;

  first->signal(SIGKILL);
  ASSERT_TRUE(first->wait());
  std::optional<test_support::ChildProcess> next =
      test_support::ChildProcess::spawn(agentIn(runtime.path()));
  ASSERT_TRUE(next);
  ASSERT_TRUE(holdsTheLock(runtime.path(), next->pid())) << "the killed agent's lock stayed";
  next->signal(SIGTERM);
  const std::optional<test_support::ChildResult> end = next->wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitStatus, 0) << end->err;
}

// A stop that comes while the agent is still starting (its desktop link not yet running, its
// first look not yet made) ends it as cleanly as a later one. Repeated, as the window is short.
TEST(AgentLock, AgentStoppedAsSoonAsItHoldsTheLockEndsWithStatusZero) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test_support::TempDir runtime;
    std::optional<test_support::ChildProcess> agent =
        test_support::ChildProcess::spawn(agentIn(runtime.path()));
    ASSERT_TRUE(agent);
    // Looked at without a pause, so that the stop lands within the agent's first milliseconds.
    const std::string holder = std::to_string(agent->pid()) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (test_support::readFile(runtime.path() / "cloudreg-agent.lock") != holder &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    agent->signal(SIGTERM);
    const std::optional<test_support::ChildResult> end = agent->wait(std::chrono::seconds(60));
    ASSERT_TRUE(end) << "the agent did not end after SIGTERM";
    EXPECT_TRUE(end->exited) << "ended by signal " << end->termSignal;
    EXPECT_EQ(end->exitStatus, 0) << end->err;
  }
}

// Without a usable place for the lock the agent still releases jobs.
TEST(AgentLock, AgentRunsWithoutALockItCannotMake) {
  test_support::TempDir work;
  const fs::path err = work.path() / "agent.err";
  test_support::ChildOptions run = agentIn(work.path() / "missing");
  const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(errFd, 0);
  run.stderrFd = errFd;
  std::optional<test_support::ChildProcess> agent = test_support::ChildProcess::spawn(run);
  ::close(errFd);
  ASSERT_TRUE(agent);
  EXPECT_TRUE(test_support::waitUntil([&] {
    return test_support::readFile(err).find(
               "The release agent runs without its lock: cannot open ") != std::string::npos;
  })) << test_support::readFile(err);
  agent->signal(SIGTERM);
  const std::optional<test_support::ChildResult> end = agent->wait();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->exitStatus, 0);
}

TEST(AgentLock, PlaceOfTheLock) {
  test_support::TempDir work;
  const fs::path tmp = work.path() / "tmp";
  fs::create_directory(tmp);
  const fs::path own = tmp / ("cloudreg-" + std::to_string(::geteuid()));
  const fs::path elsewhere = work.path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
  struct Case {
    std::string what;
    std::optional<std::string> runtime;
    std::function<void()> prepare;  // the folder under the temp dir as it is found
    bool usable;
  };
  const passwd* nobody = ::getpwnam("nobody");
  const Case cases[] = {
      {"runtime dir", (work.path() / "run").string(), [] {}, true},
      {"no runtime dir", std::nullopt, [] {}, true},
      {"empty runtime dir", "", [] {}, true},
      {"folder of ours, used as it is", std::nullopt,
       [&] {
         fs::create_directory(own);
         fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
       },
       true},
      {"folder others may enter", std::nullopt,
       [&] {
         fs::create_directory(own);
         fs::permissions(own, fs::perms(0755), fs::perm_options::replace);
       },
       false},
      {"link to a folder of ours", std::nullopt,
       [&] { fs::create_directory_symlink(elsewhere, own); }, false},
      {"a file", std::nullopt, [&] { test_support::writeFile(own, ""); }, false},
      {"another user's folder", std::nullopt,
       [&] {
         fs::create_directory(own);
         fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
         // Only root can give a folder away; as anyone else it stays ours, and usable.
         if (::geteuid() == 0 && nobody != nullptr) {
           ASSERT_EQ(::chown(own.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         }
       },
       ::geteuid() != 0 || nobody == nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(own);
    c.prepare();
    test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    test_support::ScopedEnv temp("TMPDIR", tmp.string());
    std::string problem;
    const std::optional<std::string> path = VPAgentLockPath(&problem);
    if (!c.usable) {
      EXPECT_FALSE(path) << *path;
      EXPECT_NE(problem.find(own.string()), std::string::npos) << problem;
      continue;
    }
    ASSERT_TRUE(path) << problem;
    if (c.runtime && !c.runtime->empty()) {
      EXPECT_EQ(*path, *c.runtime + "/cloudreg-agent.lock");
      continue;
    }
    EXPECT_EQ(*path, (own / "cloudreg-agent.lock").string());
    struct stat info {};
    ASSERT_EQ(::lstat(own.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
  }
}

// A program the agent starts (the registration window) must not keep the lock after the agent.
TEST(AgentLock, ChildOfTheHolderDoesNotKeepTheLock) {
  test_support::TempDir work;
  const std::string path = (work.path() / "cloudreg-agent.lock").string();
  std::optional<VPAgentLock> lock = VPAgentLock::takeAt(path);
  ASSERT_EQ(lock->state(), VPAgentLock::State::Held) << lock->problem();
  const VPAgentLock again = VPAgentLock::takeAt(path);
  EXPECT_EQ(again.state(), VPAgentLock::State::HeldByAnother);
  EXPECT_EQ(again.holder(), ::getpid());

  const fs::path started = work.path() / "started";
  test_support::ChildOptions run;
  run.argv = {"/bin/sh", "-c", "touch \"$0\"; exec sleep 120", started.string()};
  std::optional<test_support::ChildProcess> child = test_support::ChildProcess::spawn(run);
  ASSERT_TRUE(child);
  ASSERT_TRUE(test_support::waitUntil([&] { return fs::exists(started); }));
  lock.reset();
  EXPECT_EQ(VPAgentLock::takeAt(path).state(), VPAgentLock::State::Held);
}

}  // namespace
