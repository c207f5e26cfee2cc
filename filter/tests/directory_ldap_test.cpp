// The user's domain from a real LDAP directory (a private slapd), and when there is none.
#include "ChildProcess.h"
#include "TestSupport.h"
#include "directory_slapd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>

using directorytest::Slapd;
using test_support::TempDir;
using testsupport::ScopedEnv;

namespace {

using testsupport::writeIn;

// Checks which domain the directory lookup gives a user, against private slapd processes on the
// loopback address. lookup() writes an ldap.conf, runs the driver as a child and splits its merged
// output into the domain and the log lines, which the tests then compare word for word. The
// DirectoryLDAPTest cases share one server holding both data sets below. The plain DirectoryLDAP
// cases need another server state, so they start their own or do without one. In this first set
// jdoe exists twice, once below dc=alpha and once below ou=alpha, so a search from dc=beta finds
// two records.
const char* kBeta =
    "dn: dc=beta\nobjectClass: domain\ndc: beta\n\n"
    "dn: dc=alpha,dc=beta\nobjectClass: domain\ndc: alpha\n\n"
    "dn: uid=jdoe,dc=alpha,dc=beta\nobjectClass: account\nuid: jdoe\n\n"
    "dn: ou=alpha,dc=beta\nobjectClass: organizationalUnit\nou: alpha\n\n"
    "dn: uid=jdoe,ou=alpha,dc=beta\nobjectClass: account\nuid: jdoe\n";
// Both accounts sit in the same branch, so an unescaped wildcard in a user name would find records
// here and show up as a count other than 0.
const char* kGamma =
    "dn: dc=gamma\nobjectClass: domain\ndc: gamma\n\n"
    "dn: dc=beta,dc=gamma\nobjectClass: domain\ndc: beta\n\n"
    "dn: dc=alpha,dc=beta,dc=gamma\nobjectClass: domain\ndc: alpha\n\n"
    "dn: uid=jdoe,dc=alpha,dc=beta,dc=gamma\nobjectClass: account\nuid: jdoe\n\n"
    "dn: uid=ann,dc=alpha,dc=beta,dc=gamma\nobjectClass: account\nuid: ann\n";

// What one driver run said: the text between the brackets of its DOMAIN line, and each other
// output line in order. An empty domain alone proves nothing, as a crashed driver leaves it empty
// too, so tests assert finished first.
struct Lookup {
  std::string domain;
  std::vector<std::string> log;
  bool finished = false;

  bool logged(const std::string& line) const {
    return std::find(log.begin(), log.end(), line) != log.end();
  }
};

// Runs the lookup in a child of its own, as libldap reads its configuration once per process.
Lookup lookup(const std::string& ldapConf, const std::optional<std::string>& user) {
  // The folder must outlive the child, which reads ldap.conf from it. It also serves as HOME, so
  // that an ldaprc in the real home folder cannot change the result.
  TempDir home;
  const std::string conf = writeIn(home, "ldap.conf", ldapConf);
  ScopedEnv confEnv("LDAPCONF", conf);
  ScopedEnv homeEnv("HOME", home.path().string());
  // LDAPRC could name a further configuration file, and a set LDAPNOINIT makes libldap skip its
  // configuration, including the file written above.
  ScopedEnv rcEnv("LDAPRC", std::nullopt);
  ScopedEnv noInitEnv("LDAPNOINIT", std::nullopt);
  std::vector<std::string> argv = {DIRECTORY_LOOKUP_DRIVER};
  // No user and an empty user name stay different: only a missing one leaves the argument out.
  if (user) {
    argv.push_back(*user);
  }
  test_support::ChildOptions options;
  options.argv = argv;
  // The driver logs to standard error and prints the domain to standard output; merging them lets
  // one loop read both.
  options.stderrToStdout = true;
  const test_support::ChildResult run = test_support::runChild(options);
  Lookup result;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    // rfind with position 0 is a prefix test. It also ensures that the line is not empty before
    // back() is called.
    if (line.rfind("DOMAIN=[", 0) == 0 && line.back() == ']') {
      // The prefix has 8 characters and the closing bracket 1, so DOMAIN=[beta], 13 long, gives
      // substr(8, 4), "beta". DOMAIN=[] gives an empty string.
      result.domain = line.substr(8, line.size() - 9);
      // Needs both the DOMAIN line and a normal exit with status 0; without the line, finished
      // keeps its false.
      result.finished = run.exited && run.exitStatus == 0;
    } else {
      result.log.push_back(line);
    }
  }
  return result;
}

std::string logText(const Lookup& lookup) {
  std::string text;
  for (const auto& line : lookup.log) {
    text += line + "\n";
  }
  return text;
}

class DirectoryLDAPTest : public ::testing::Test {
 protected:
  // Starting slapd and loading its data is slow next to a lookup, so it happens once. The order of
  // the databases matters: dc=beta comes first and is the naming context used without a BASE.
  static void SetUpTestSuite() {
    slapd_ = std::make_unique<Slapd>(
        std::vector<Slapd::Database>{{"dc=beta", kBeta}, {"dc=gamma", kGamma}});
  }
  static void TearDownTestSuite() { slapd_.reset(); }

  // A failed start shows up here in each test, with the server's own output, rather than as a
  // puzzling lookup result.
  void SetUp() override { ASSERT_TRUE(slapd_->running()) << slapd_->log(); }

  // An empty base leaves the BASE line out altogether, which is how a test asks for the server's
  // naming context.
  static std::string conf(const std::string& base) {
    return "URI " + slapd_->uri() + "\n" + (base.empty() ? "" : "BASE " + base + "\n");
  }
  static std::string nodeName() { return "/LDAPv3/127.0.0.1:" + std::to_string(slapd_->port()); }

  static inline std::unique_ptr<Slapd> slapd_;
};

// Each dc part becomes one label, in the order of the base: dc=alpha,dc=beta,dc=gamma gives
// alpha.beta.gamma.
TEST_F(DirectoryLDAPTest, DomainComesFromAnAllDcSearchBase) {
  const Lookup result = lookup(conf("dc=alpha,dc=beta,dc=gamma"), "jdoe");
  ASSERT_TRUE(result.finished) << logText(result);
  EXPECT_EQ(result.domain, "alpha.beta.gamma") << logText(result);
  EXPECT_TRUE(result.logged("INFO: Found 1 records for user jdoe")) << logText(result);
  EXPECT_TRUE(result.logged("DEBUG: Using " + nodeName() + " as the authorisation node"))
      << logText(result);
}

TEST_F(DirectoryLDAPTest, SearchBasesWithOtherPartsGiveNoDomain) {
  // One deviation each: capital attribute names, a part that is not dc, and a space after the
  // comma. LDAP itself accepts all three as names, the domain parser none.
  for (const std::string base : {"DC=alpha,DC=beta", "ou=alpha,dc=beta", "dc=alpha, dc=beta"}) {
    const Lookup result = lookup(conf(base), "jdoe");
    ASSERT_TRUE(result.finished) << logText(result);
    EXPECT_EQ(result.domain, "") << base;
    // The user is found under each base, so it is the base that fails.
    EXPECT_FALSE(result.logged("INFO: Found 0 records for user jdoe")) << logText(result);
    EXPECT_TRUE(result.logged("DEBUG: Unable to parse LDAP search base: " + base))
        << logText(result);
  }
}

// The search starts at dc=beta and meets both jdoe entries. Two matches do not stop the lookup,
// and the domain comes from the base, not from where the entries lie.
TEST_F(DirectoryLDAPTest, WithoutABaseTheFirstNamingContextServes) {
  const Lookup result = lookup(conf(""), "jdoe");
  ASSERT_TRUE(result.finished) << logText(result);
  EXPECT_TRUE(result.logged("INFO: Found 2 records for user jdoe")) << logText(result);
  EXPECT_EQ(result.domain, "beta");
}

TEST_F(DirectoryLDAPTest, UnknownUsersAndFilterCharactersFindNothing) {
  // Unescaped, "*" would match every account and ")(uid=*" would break out of the filter.
  for (const std::string user : {"nobody", "*", "j*", ")(uid=*", "jdoe)(uid=*", "\\2a"}) {
    const Lookup result = lookup(conf("dc=alpha,dc=beta,dc=gamma"), user);
    ASSERT_TRUE(result.finished) << logText(result);
    EXPECT_EQ(result.domain, "") << user;
    // The log shows the name as it was given, not its escaped form.
    EXPECT_TRUE(result.logged("INFO: Found 0 records for user " + user)) << logText(result);
    EXPECT_TRUE(
        result.logged("DEBUG: None of the authentication directory services can be queried"))
        << logText(result);
  }
}

TEST_F(DirectoryLDAPTest, NoUserName) {
  const Lookup result = lookup(conf("dc=alpha,dc=beta,dc=gamma"), std::nullopt);
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.domain, "");
  // Comparing the whole log also shows that nothing was logged about a directory session.
  EXPECT_EQ(result.log,
            (std::vector<std::string>{
                "DEBUG: Unable to get username, possible internal inconsistency error"}));
}

// The base ou=alpha,dc=beta gives no domain by itself, so the expected value can only come from
// the root DSE. The missing parse message shows that the base was not even tried.
TEST(DirectoryLDAP, PublishedAssociatedDomainWinsOverTheSearchBase) {
  Slapd slapd(std::vector<Slapd::Database>{{"dc=beta", kBeta}},
              "associatedDomain: corp.example.org\n");
  ASSERT_TRUE(slapd.running()) << slapd.log();
  const Lookup result = lookup("URI " + slapd.uri() + "\nBASE ou=alpha,dc=beta\n", "jdoe");
  ASSERT_TRUE(result.finished) << logText(result);
  EXPECT_EQ(result.domain, "corp.example.org");
  EXPECT_FALSE(result.logged("DEBUG: Unable to parse LDAP search base: ou=alpha,dc=beta"))
      << logText(result);
}

TEST(DirectoryLDAP, NoDirectoryConfigured) {
  const Lookup result = lookup("", "jdoe");
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.domain, "");
  EXPECT_EQ(result.log,
            (std::vector<std::string>{
                "DEBUG: Unable to create directory services session: No directory is configured"}));
}

TEST(DirectoryLDAP, StoppedDirectoryGivesNoDomain) {
  Slapd slapd(std::vector<Slapd::Database>{{"dc=beta", kBeta}});
  ASSERT_TRUE(slapd.running()) << slapd.log();
  const std::string uri = slapd.uri();
  // stop() returns only after slapd has ended, so nothing listens on the port when the lookup
  // connects.
  slapd.stop();
  const Lookup result = lookup("URI " + uri + "\nBASE dc=alpha,dc=beta\n", "jdoe");
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.domain, "");
  EXPECT_EQ(result.log,
            (std::vector<std::string>{
                "DEBUG: Unable to create directory services session: Can't contact LDAP server"}));
}

TEST(DirectoryLDAP, DirectoryThatNeverAnswersGivesNoDomain) {
  // Accepts connections (the kernel does) but never reads a request.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address has no port set, so bind lets the kernel choose a free one and getsockname reads
  // it back. length must hold the buffer's size before that call.
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The socket stays open until the lookup returns; closed earlier, it would test a refused
  // connection instead of a silent server.
  const Lookup result = lookup(
      "URI ldap://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/\nBASE dc=beta\n",
      "jdoe");
  ::close(fd);
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.domain, "");
  ASSERT_EQ(result.log.size(), 1u);
  // Only the start of the message is compared, so the test does not depend on how the failure is
  // worded.
  EXPECT_EQ(result.log[0].rfind("DEBUG: Unable to create directory services session: ", 0), 0u)
      << result.log[0];
}

}  // namespace
