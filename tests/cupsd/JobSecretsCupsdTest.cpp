// Who can read a job's secret options through IPP, with and without the JobPrivateValues line
// that psfilter(8) gives administrators. The other user is a real local one on cupsd's socket,
// where cupsd knows the user from the connection.
#include "ChildProcess.h"
#include "PrivateCupsd.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using test_support::PrivateCupsd;

namespace {

const std::string kPin = "com.corvana.pde.print-mode-nbx.privatePassword";
const std::string kCode = "com.corvana.pde.print-mode-nbx.departmentCode";

// Every occurrence of from in text replaced by to.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The JobPrivateValues line exactly as the manual page shows it.
std::string documentedPolicyLine() {
  std::ifstream page(PSFILTER_MANUAL);
  for (std::string line; std::getline(page, line);)
    if (line.rfind("JobPrivateValues ", 0) == 0)
      return replaced(line, "\\-", "-");
  return {};
}

std::string socketUri(const fs::path& socket, const std::string& resource) {
  return "ipp://" + replaced(socket.string(), "/", "%2F") + resource;
}

class JobSecretsCupsdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = test_support::privateCupsdMissing({"lp", "lpadmin", "ipptool", "runuser"}))
      GTEST_SKIP() << *missing;
    if (::getpwnam("nobody") == nullptr)
      GTEST_SKIP() << "there is no user nobody";
  }

  // Starts a cupsd with the policy lines, holds a job of alice's with a PIN on a queue whose
  // default department code is 4711, and gives what nobody reads of the job and of the queue.
  std::string whatNobodyReads(const std::vector<std::string>& policyLines) {
    std::unique_ptr<PrivateCupsd> cupsd = PrivateCupsd::start({}, {}, policyLines);
    if (cupsd == nullptr) {
      ADD_FAILURE() << "the private cupsd did not start";
      return {};
    }
    EXPECT_EQ(cupsd
                  ->runTool("lpadmin", {"-p", "q", "-v", "file:///dev/null", "-E", "-o",
                                        kCode + "-default=4711"})
                  .exitStatus,
              0);
    test_support::ChildResult sent = cupsd->runTool(
        "lp", {"-U", "alice", "-d", "q", "-H", "hold", "-o", kPin + "=2468", EXAMPLE_JOB});
    EXPECT_EQ(sent.exitStatus, 0) << sent.err;

    const fs::path test = cupsd->root() / "read.test";
    std::ofstream(test) << R"({
  OPERATION Get-Job-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR integer job-id 1
  ATTR name requesting-user-name nobody
  ATTR keyword requested-attributes all
  STATUS successful-ok
}
{
  OPERATION Get-Printer-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR keyword requested-attributes all
  STATUS successful-ok
}
)";
    fs::permissions(test, fs::perms(0644));
    test_support::ChildOptions run;
    run.argv = {test_support::findProgram("runuser"),
                "-u",
                "nobody",
                "--",
                test_support::findProgram("ipptool"),
                "-t",
                "-v",
                socketUri(cupsd->socketPath(), "/printers/q"),
                test.string()};
    test_support::ChildResult read = test_support::runChild(run);
    EXPECT_EQ(read.exitStatus, 0) << read.out << read.err;
    return read.out;
  }
};

TEST_F(JobSecretsCupsdTest, OtherUsersReadJobSecretsUnlessThePolicyNamesThem) {
  const std::string line = documentedPolicyLine();
  ASSERT_NE(line.find(kPin), std::string::npos) << "no JobPrivateValues line in psfilter(8)";

  const std::string open = whatNobodyReads({});
  EXPECT_NE(open.find(kPin + " (nameWithoutLanguage) = 2468"), std::string::npos) << open;

  const std::string guarded = whatNobodyReads({"JobPrivateAccess default", line});
  EXPECT_EQ(guarded.find(kPin), std::string::npos) << guarded;
  // The job's copy of the queue default is hidden too; the queue's own default is not.
  EXPECT_EQ(guarded.find(kCode + " ("), std::string::npos) << guarded;
  EXPECT_NE(guarded.find(kCode + "-default (nameWithoutLanguage) = 4711"), std::string::npos)
      << guarded;
}

}  // namespace
