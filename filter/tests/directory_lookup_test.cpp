// The directory lookup's steps with a stand-in directory: which record and domain win, failures.
#include "CVDirectory.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <sstream>

namespace {

// Collects what is written to standard error (the filter's log) while it lives.
class CapturedLog {
 public:
  // Replaces the standard error descriptor itself, so text is caught whether it comes through
  // stdio or a direct write. The duplicate in _saved is the only way back to the old target.
  CapturedLog() : _file(std::tmpfile()) {
    // Text still buffered from before must reach the old target, or it would turn up in the
    // capture.
    std::fflush(stderr);
    _saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(_file), STDERR_FILENO);
  }
  // Standard error is put back first, so the descriptor does not keep pointing at the temporary
  // file after the capture ends.
  ~CapturedLog() {
    restore();
    std::fclose(_file);
  }
  // Ends the capture before reading, so anything logged afterwards goes to the real standard
  // error. The descriptors share one file offset, left at the end by the writes, which is why the
  // reading helper has to rewind.
  std::vector<std::string> lines() {
    restore();
    std::vector<std::string> result;
    std::istringstream in(testsupport::contentsOf(_file));
    for (std::string line; std::getline(in, line);) {
      result.push_back(line);
    }
    return result;
  }

 private:
  // Can run more than once: lines and the destructor both call it, and -1 marks the descriptor as
  // already put back.
  void restore() {
    if (_saved >= 0) {
      ::dup2(_saved, STDERR_FILENO);
      ::close(_saved);
      _saved = -1;
    }
  }
  std::FILE* _file;
  int _saved = -1;
};

// The platform's directory stands in only for what LDAP cannot produce (records without a node
// location, unreadable record details, each call failing on its own).
struct FakeDirectory : CVDirectoryService {
  // Each holds the error text for one step of the lookup. A step whose text is unset succeeds.
  std::optional<std::string> failSession, failAuthenticationNode, failQuery, failOpenNode,
      failNodeDetails;
  // The outer optional is empty when the query could not be run, which is also the default. An
  // empty inner one is a record that was found but whose details cannot be read.
  std::optional<std::vector<std::optional<CVDirectoryAttributes>>> records;
  CVDirectoryAttributes nodeDetails;
  std::vector<std::string> openedNodes;
  std::string queriedUser;

  static CVError error(const std::string& text) { return CVError::make("FakeDomain", 1, text); }

  // Query, Node and Session keep only a reference to the fake, so it must outlive them, and
  // changes a test makes to it show through at once.
  struct Query : CVDirectoryQuery {
    FakeDirectory& d;
    explicit Query(FakeDirectory& directory) : d(directory) {}
    std::optional<std::vector<std::optional<CVDirectoryAttributes>>> results() override {
      return d.records;
    }
  };
  struct Node : CVDirectoryNode {
    FakeDirectory& d;
    explicit Node(FakeDirectory& directory) : d(directory) {}
    std::unique_ptr<CVDirectoryQuery> queryUsersWithRecordName(const std::string& user,
                                                               CVError& e) override {
      d.queriedUser = user;
      if (d.failQuery) {
        e = error(*d.failQuery);
        return nullptr;
      }
      return std::make_unique<Query>(d);
    }
    std::optional<CVDirectoryAttributes> nativeDetails(CVError& e) override {
      if (d.failNodeDetails) {
        e = error(*d.failNodeDetails);
        return std::nullopt;
      }
      return d.nodeDetails;
    }
  };
  struct Session : CVDirectorySession {
    FakeDirectory& d;
    explicit Session(FakeDirectory& directory) : d(directory) {}
    std::unique_ptr<CVDirectoryNode> openAuthenticationSearchNode(CVError& e) override {
      if (d.failAuthenticationNode) {
        e = error(*d.failAuthenticationNode);
        return nullptr;
      }
      return std::make_unique<Node>(d);
    }
    std::unique_ptr<CVDirectoryNode> openNodeWithName(const std::string& name,
                                                      CVError& e) override {
      // Recorded before the failure check, so the list also holds nodes whose opening failed.
      d.openedNodes.push_back(name);
      if (d.failOpenNode) {
        e = error(*d.failOpenNode);
        return nullptr;
      }
      // The named node and the authentication node are the same type and share one set of details
      // and failures.
      return std::make_unique<Node>(d);
    }
  };
  std::unique_ptr<CVDirectorySession> openSession(CVError& e) override {
    if (failSession) {
      e = error(*failSession);
      return nullptr;
    }
    return std::make_unique<Session>(*this);
  }
};

// Builds a record with just the attribute from which the lookup takes the name of the node to
// open.
CVDirectoryAttributes located(const std::string& node) {
  return {{kODAttributeTypeMetaNodeLocation, {node}}};
}

struct Outcome {
  std::string domain;
  std::vector<std::string> log;
};

// The capture begins before the lookup and ends before the outcome is returned, so the log holds
// the lookup's own lines and not those of the test around it.
Outcome run(FakeDirectory& directory, std::optional<std::string> user = "jdoe") {
  CapturedLog capture;
  Outcome outcome;
  outcome.domain = CVDirectoryDomainNameForUser(user, directory);
  outcome.log = capture.lines();
  return outcome;
}

using Lines = std::vector<std::string>;

// The cases follow the order of the lookup's steps, each failing one step later than the one
// before. Comparing the complete log shows both the expected message and that no later step ran.
TEST(DirectoryLookup, EachFailingStepLogsItsLineAndGivesNoDomain) {
  struct Case {
    std::string name;
    std::function<void(FakeDirectory&)> setUp;
    Lines log;
  };
  const Case cases[] = {
      {"session",
       [](FakeDirectory& d) { d.failSession = "no service"; },
       {"DEBUG: Unable to create directory services session: no service"}},
      {"authentication node",
       [](FakeDirectory& d) { d.failAuthenticationNode = "no node"; },
       {"DEBUG: Unable to obtain authentication node: no node"}},
      {"query",
       [](FakeDirectory& d) { d.failQuery = "bad query"; },
       {"DEBUG: Unable to query authentication node: bad query"}},
      {"query run",
       [](FakeDirectory& d) { d.records.reset(); },
       {"INFO: Found 0 records for user jdoe",
        "DEBUG: None of the authentication directory services can be queried"}},
      {"open node",
       [](FakeDirectory& d) {
         // Without a located record the lookup would stop at choosing a node and never reach the
         // open that is meant to fail.
         d.records = {{located("/LDAPv3/dir")}};
         d.failOpenNode = "gone";
       },
       {"INFO: Found 1 records for user jdoe", "DEBUG: Using /LDAPv3/dir as the authorisation node",
        "ERROR: Unable to inspect directory node /LDAPv3/dir: gone"}},
      {"node details",
       [](FakeDirectory& d) {
         // Here the node opens and only reading its details fails, so the expected line speaks of
         // attributes and is logged as DEBUG, not ERROR.
         d.records = {{located("/LDAPv3/dir")}};
         d.failNodeDetails = "denied";
       },
       {"INFO: Found 1 records for user jdoe", "DEBUG: Using /LDAPv3/dir as the authorisation node",
        "DEBUG: Unable to inspect attributes of directory node /LDAPv3/dir: denied"}},
      {"no search base",
       [](FakeDirectory& d) { d.records = {{located("/LDAPv3/dir")}}; },
       {"INFO: Found 1 records for user jdoe", "DEBUG: Using /LDAPv3/dir as the authorisation node",
        "DEBUG: Unable to query the domain name from the authentication directory service node"}},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps one case's failure from leaking into the next.
    FakeDirectory directory;
    c.setUp(directory);
    const Outcome outcome = run(directory);
    EXPECT_EQ(outcome.domain, "") << c.name;
    EXPECT_EQ(outcome.log, c.log) << c.name;
  }
}

// A readable record without a location still overrides an earlier one that has it: first located,
// second bare gives no node. An unreadable record does not override, so the same first record
// followed by an unreadable one gives the first node.
TEST(DirectoryLookup, TheLastReadableRecordDecides) {
  struct Case {
    std::string name;
    std::vector<std::optional<CVDirectoryAttributes>> records;
    std::optional<std::string> node;
  };
  const Case cases[] = {
      {"second without location",
       {located("/LDAPv3/first"), CVDirectoryAttributes{}},
       std::nullopt},
      {"second with location",
       {CVDirectoryAttributes{}, located("/LDAPv3/second")},
       "/LDAPv3/second"},
      {"unreadable last record is skipped",
       {located("/LDAPv3/first"), std::nullopt},
       "/LDAPv3/first"},
      {"empty location list",
       {CVDirectoryAttributes{{kODAttributeTypeMetaNodeLocation, {}}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    FakeDirectory directory;
    directory.records = c.records;
    // Set for every case, so where no domain comes out the cause is the choice of record and not
    // missing node details.
    directory.nodeDetails = {{kODAttributeTypeNativeDomainName, {"corp.example"}}};
    const Outcome outcome = run(directory);
    // Fatal, because the checks below index the first two log lines.
    ASSERT_GE(outcome.log.size(), 2u) << c.name;
    // The reported count includes unreadable records: one located and one unreadable still log 2.
    EXPECT_EQ(outcome.log[0],
              "INFO: Found " + std::to_string(c.records.size()) + " records for user jdoe");
    if (c.node) {
      EXPECT_EQ(outcome.domain, "corp.example") << c.name;
      EXPECT_EQ(directory.openedNodes, Lines{*c.node}) << c.name;
    } else {
      EXPECT_EQ(outcome.domain, "") << c.name;
      EXPECT_EQ(outcome.log[1],
                "DEBUG: None of the authentication directory services can be queried")
          << c.name;
      // The lookup must give up without opening any node, not even that of an earlier record.
      EXPECT_TRUE(directory.openedNodes.empty()) << c.name;
    }
  }
}

// The first of several native names is taken. The search base here could not be turned into a
// domain, so trying it would add a parse message; the two lines expected are the record count and
// the chosen node.
TEST(DirectoryLookup, NativeDomainNameComesBeforeTheSearchBase) {
  FakeDirectory directory;
  directory.records = {{located("/LDAPv3/dir")}};
  directory.nodeDetails = {{kODAttributeTypeNativeDomainName, {"first.example", "second.example"}},
                           {kODAttributeTypeLDAPSearchBaseSuffix, {"ou=not,dc=parsed"}}};
  const Outcome outcome = run(directory);
  EXPECT_EQ(outcome.domain, "first.example");
  EXPECT_EQ(outcome.log.size(), 2u);
}

// Each base is checked twice, by the conversion function alone and through the whole lookup. A
// part must be exactly a lower-case dc= and its value, so a space after the comma or a trailing
// comma refuses the whole base. A lone dc= is accepted and gives an empty name.
TEST(DirectoryLookup, SearchBaseToDomain) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"dc=alpha,dc=beta,dc=gamma", "alpha.beta.gamma"},
      {"dc=example", "example"},
      {"DC=alpha,DC=beta", std::nullopt},
      {"ou=alpha,dc=beta", std::nullopt},
      {"dc=alpha, dc=beta", std::nullopt},
      {"dc=alpha,", std::nullopt},
      {"", std::nullopt},
      {"dc=", ""},
  };
  for (const auto& [base, expected] : cases) {
    EXPECT_EQ(CVDomainNameFromSearchBase(base), expected) << base;
    FakeDirectory directory;
    directory.records = {{located("/LDAPv3/dir")}};
    directory.nodeDetails = {{kODAttributeTypeLDAPSearchBaseSuffix, {base}}};
    const Outcome outcome = run(directory);
    // A refused base and an accepted empty name both come out as an empty domain here, so this
    // check alone cannot tell them apart.
    EXPECT_EQ(outcome.domain, expected.value_or("")) << base;
    // The last log line settles it: the parse message must be there exactly when the conversion is
    // expected to refuse the base. For dc= the log ends with the chosen node instead.
    EXPECT_EQ(outcome.log.back() == "DEBUG: Unable to parse LDAP search base: " + base,
              !expected.has_value())
        << base;
  }
}

TEST(DirectoryLookup, NoUserNameAsksNothing) {
  FakeDirectory directory;
  // Opening a session would log this text, so the single expected line shows that none was
  // attempted.
  directory.failSession = "must not be asked";
  const Outcome outcome = run(directory, std::nullopt);
  EXPECT_EQ(outcome.domain, "");
  EXPECT_EQ(outcome.log,
            Lines{"DEBUG: Unable to get username, possible internal inconsistency error"});
}

}  // namespace
