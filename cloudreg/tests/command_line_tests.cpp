// cloudreg's command line as a caller sees it: output, exit status, and the keyring afterwards.
#include "ChildProcess.h"
#include "VPCommandLine.h"
#include "VPTokenStore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the cloudreg binary as a child process and compares its exit status and both output streams
// with exact expectations. Command lines made of Qt options go to VPParseCommandLine inside the
// test process instead, so no window system is needed for them. The status and sign-out test
// writes items through VPTokenStore here and lets the child read or delete them, so parent and
// child must reach the same keyring. It starts by deleting the token item, because its first
// expectation is an unregistered state.
struct CommandRun {
  int status = -1;
  std::string out;
  std::string err;
};

CommandRun cloudreg(const std::vector<std::string>& args) {
  test_support::ChildOptions options;
  options.argv = {CLOUDREG_PATH};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  const test_support::ChildResult child = test_support::runChild(options);
  CommandRun run;
  // A child killed by a signal gets 128 plus the signal number, as in a shell: signal 11 gives
  // 139. That cannot be mistaken for the 0, 1 or 64 expected below.
  run.status = child.exited ? child.exitStatus : 128 + child.termSignal;
  run.out = child.out;
  run.err = child.err;
  return run;
}

std::vector<unsigned char> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

TEST(CommandLine, HelpVersionAndWrongArguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outStart;
    std::string errHas;
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: cloudreg [URL]\n", ""},
      {{"-h"}, 0, "Usage: cloudreg [URL]\n", ""},
      {{"--version"}, 0, std::string("cloudreg ") + NUBIS_VERSION + "\n", ""},
      {{"--bogus"}, 64, "", "cloudreg: unknown option: --bogus\nUsage: cloudreg [URL]\n"},
      {{"-platformx", "offscreen"}, 64, "", "cloudreg: unknown option: -platformx\n"},
      {{"--status", "printdriverregistration://x"},
       64,
       "",
       "cloudreg: unexpected argument: printdriverregistration://x\n"},
      {{"a://one", "b://two"}, 64, "", "cloudreg: unexpected argument: b://two\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const CommandRun run = cloudreg(c.args);
    EXPECT_EQ(run.status, c.status);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The refused cases have an empty prefix, which matches anything; their output is checked
    // separately below.
    EXPECT_EQ(run.out.rfind(c.outStart, 0), 0u) << run.out;
    if (c.status == 0) {
      EXPECT_EQ(run.err, "");
      // The first newline is also the last character only when the output is a single line. That
      // must hold for --version and must not hold for the help text.
      EXPECT_EQ(run.out.find('\n') == run.out.size() - 1, c.args.front() == "--version");
    } else {
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find(c.errHas), std::string::npos) << run.err;
    }
  }
}

// Qt's own options start the application with the arguments unchanged; QApplication takes them.
TEST(CommandLine, QtOptionsStartTheApplication) {
  struct Case {
    std::vector<const char*> args;
    VPCommandLine::Mode mode;
    std::string url;
  };
  const std::string redirect = "vaporprint://desktop_registration?code=c";
  // An option that takes a value swallows the next argument, so --status after -qwindowtitle is a
  // title, while after -reverse it still selects the status mode. A value option at the end, or a
  // longer word such as -stylish, is a usage error.
  const Case cases[] = {
      {{"-style", "fusion"}, VPCommandLine::Mode::Application, ""},
      {{"-platform", "xcb", redirect.c_str()}, VPCommandLine::Mode::Application, redirect},
      {{redirect.c_str(), "--platform", "offscreen"}, VPCommandLine::Mode::Application, redirect},
      {{"-style=fusion", "-reverse", redirect.c_str()}, VPCommandLine::Mode::Application, redirect},
      {{"-qwindowtitle", "--status"}, VPCommandLine::Mode::Application, ""},
      {{"-reverse", "--status"}, VPCommandLine::Mode::Status, ""},
      {{"-style"}, VPCommandLine::Mode::Usage, ""},
      {{"-stylish", "x"}, VPCommandLine::Mode::Usage, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<const char*> argv{"cloudreg"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The vector has no null pointer at its end, so the parser has to go by the count: {"-style"}
    // gives 2 with the program name.
    const VPCommandLine line = VPParseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(line.mode, c.mode) << line.problem;
    if (c.mode == VPCommandLine::Mode::Application) {
      EXPECT_EQ(line.url, c.url);
    }
  }
}

TEST(CommandLine, StatusAndSignOut) {
  const std::string token = "tok-cli-0b7e-secret";
  ASSERT_TRUE(VPTokenStore::deleteItemForService(VPTokenStoreTokenService) == 0);

  CommandRun run = cloudreg({"--status"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Not registered.\n");

  ASSERT_TRUE(VPTokenStore::setTokenForServerAndAccount(bytes(token), "print.example.test:8443",
                                                        std::string("ana@example.test")));
  ASSERT_TRUE(VPTokenStore::setEphemeralCodeForServer("eph-cli", "print.example.test:8443"));
  run = cloudreg({"--status"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Server: print.example.test:8443\nAccount: ana@example.test\n");
  EXPECT_EQ(run.err.find(token), std::string::npos);

  ASSERT_TRUE(VPTokenStore::setTokenForServerAndAccount(bytes(token), "p.example.test", {}));
  ASSERT_TRUE(VPTokenStore::deleteItemForService(VPTokenStoreTokenService) == 0);
  ASSERT_TRUE(VPTokenStore::setTokenForServerAndAccount(bytes(token), "p.example.test", {}));
  run = cloudreg({"--status"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Server: p.example.test\nAccount: \n");

  for (int round = 0; round < 2; ++round) {  // the second time there is nothing left
    SCOPED_TRACE(round);
    run = cloudreg({"--sign-out"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Signed out.\n");
    std::vector<unsigned char> stored;
    std::string server;
    std::optional<std::string> account;
    // Reading the token succeeds with empty results when nothing is stored, whereas reading the
    // code returns false. Sign-out has to remove both items.
    ASSERT_TRUE(VPTokenStore::getTokenAndServerAndAccount(&stored, &server, &account));
    EXPECT_TRUE(stored.empty());
    std::string code;
    EXPECT_FALSE(VPTokenStore::getEphemeralCodeAndServer(&code, &server));
  }
  EXPECT_EQ(cloudreg({"--status"}).status, 1);
}

}  // namespace
