// psfilter run as CUPS runs it: arguments, environment, standard input and output, exit status.
#include "ChildProcess.h"
#include "PrinterStream.h"
#include "TestSupport.h"
#include "directory_slapd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using test_support::TempDir;
using testsupport::readFile;

namespace {

using testsupport::writeIn;

// The end of the stream expected where a test leaves the page size at its default, both without a
// PPD and with the example PPD, whose default is A4.
const std::string kTrailerA4 = test_support::printerStreamTrailer();
using test_support::printerStreamTrailer;

struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit normally
  // Read together with status, which is -1 when a signal ended the filter.
  int termSignal = 0;
  std::string out;
  std::string err;
  // Line breaks are put round both texts so that only a whole line matches: "INFO: Found 1
  // records" does not match "INFO: Found 1 records for user jdoe". The first line of err matches
  // thanks to the added break, but the last one matches only if it ends with a line break of its
  // own.
  bool logged(const std::string& line) const {
    return ("\n" + err).find("\n" + line + "\n") != std::string::npos;
  }
};

// A descriptor the test opened for the child, closed once the child has its copy.
class Descriptor {
 public:
  // Takes ownership of fd. -1 is allowed and means that there is nothing to close.
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // A copy would close the same number twice, and by the second time the number might belong to
  // another open file.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Where the child's standard streams come from and go to.
struct Streams {
  std::optional<std::string> stdinPath;   // none: /dev/null
  int stdinFd = -1;                       // used instead when set
  std::optional<std::string> stdoutPath;  // none: a file in the work directory, read back
  // When set, the output goes here and is not read back, so Outcome::out stays empty. The caller
  // still has to close its own copy.
  int stdoutFd = -1;
};

// Gives each test its own work directory, sample job and child environment. A test changes env or
// writes a PPD first and then calls run, or calls spawn and finish itself when it has to act while
// the filter is running.
class PsfilterProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty path the next line would give "/tmp", and the tests would then work in the
    // system's temporary directory and count the files of other programs.
    ASSERT_FALSE(work.path().string().empty());
    tmp = work.path().string() + "/tmp";
    std::filesystem::create_directory(tmp);
    // Spool files and toolkit outputs go to this directory, which starts empty, so whatever
    // tmpEntries finds there was made by the filter.
    env["TMPDIR"] = tmp;
    env["PATH"] = "/usr/bin:/bin";
    // No directory is configured unless a test says so.
    env["LDAPCONF"] = work.path().string() + "/no-ldap.conf";
    // While LDAPNOINIT is set, libldap takes no defaults from files or environment. A test that
    // wants a directory must erase it as well as point LDAPCONF at a file of its own.
    env["LDAPNOINIT"] = "1";
    // A sanitizer build's filter needs the same leak suppressions as the test itself.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) {
        env[name] = value;
      }
    }
    // The body is larger than the 64 KiB a pipe holds, so a copy into a pipe nobody reads must
    // block, which the cancel test relies on. The control byte, the byte 0xff and the CR LF show
    // that data passes through unchanged.
    job = std::string("%!PS-Adobe-3.0\n%%Pages: 1\n") + std::string(70000, 'x') +
          "\n\x01\xff\r\n%%EOF\n";
    jobPath = writeIn(work, "job.ps", job);
  }

  // Builds the argument list in the order CUPS uses: job id, user, title, copies, options, file.
  // Without the file the filter has to read the job from standard input. The double quotes in the
  // title are there for the header test.
  std::vector<std::string> args(const std::string& options, bool withFile = true) const {
    std::vector<std::string> argv{PSFILTER, "42", "alice", "Quarterly \"report\"", "2", options};
    if (withFile) {
      argv.push_back(jobPath);
    }
    return argv;
  }

  // The filter with exactly this test's environment, as CUPS starts it.
  test_support::ChildProcess spawn(const std::vector<std::string>& argv, const Streams& streams,
                                   const std::string& outPath) const {
    test_support::ChildOptions options;
    options.argv = argv;
    // Only env reaches the child, so a PPD or LDAP setting in the tester's own shell cannot change
    // a result.
    options.inheritEnvironment = false;
    options.env.insert(env.begin(), env.end());
    // Without this the child would inherit the write end of the pipe it reads from, and would
    // never see the end of its input after the test closes its own copy.
    options.closeOtherDescriptors = true;
    // Opened only when a path is given. The destructor closes the test's copy when spawn returns,
    // by which time the child has its own.
    Descriptor in(streams.stdinPath ? ::open(streams.stdinPath->c_str(), O_RDONLY) : -1);
    if (streams.stdinPath && in.get() < 0) {
      ADD_FAILURE() << "cannot open " << *streams.stdinPath;
    }
    // A descriptor from the caller wins over a path.
    options.stdinFd = streams.stdinFd >= 0 ? streams.stdinFd : in.get();
    // O_TRUNC matters for tests that run the filter several times: they share one output file, and
    // a longer earlier output would otherwise leave its tail behind a shorter one.
    Descriptor out(
        streams.stdoutFd < 0 ? ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : -1);
    options.stdoutFd = streams.stdoutFd >= 0 ? streams.stdoutFd : out.get();
    std::optional<test_support::ChildProcess> child = test_support::ChildProcess::spawn(options);
    // The return type has no way to say "no child", and nothing after this point makes sense
    // without one, so the whole test program stops.
    if (!child) {
      ADD_FAILURE() << "psfilter could not be started";
      std::abort();
    }
    return std::move(*child);
  }

  // Waits for the child and gathers what it left. outPath must be the path given to spawn; readOut
  // is false where the output went to a descriptor of the test's own.
  Outcome finish(test_support::ChildProcess& child, const std::string& outPath,
                 bool readOut = true) const {
    Outcome run;
    std::optional<test_support::ChildResult> result = child.wait();
    // No result means that the child did not end. status keeps its -1 and the reason goes into
    // err, which the tests print when a check fails.
    if (!result) {
      run.err = "psfilter did not end";
      return run;
    }
    // A filter killed by a signal gets -1, so it can pass neither for success (0) nor for an
    // ordinary failure (1).
    run.status = result->exited ? result->exitStatus : -1;
    run.termSignal = result->termSignal;
    if (readOut) {
      run.out = readFile(outPath);
    }
    run.err = result->err;
    return run;
  }

  // Runs the filter from start to end. The output is read back only if it went to a file, not to a
  // descriptor of the caller.
  Outcome run(const std::vector<std::string>& argv, const Streams& streams = {}) const {
    const std::string outPath = streams.stdoutPath.value_or(work.path().string() + "/stdout");
    test_support::ChildProcess child = spawn(argv, streams, outPath);
    return finish(child, outPath, streams.stdoutFd < 0);
  }

  // A copy of the example PPD whose dialog extension bundle is ours, holding the substitute tool.
  std::string ppdWithToolkit(const std::string& extraPPDText = {}) const {
    const std::string bundle = work.path().string() + "/Settings.plugin";
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    // Without overwrite_existing a second call in the same test would throw, because the first
    // copy is still in the work directory.
    std::filesystem::copy_file(TOOLKIT_SUBSTITUTE, bundle + "/Contents/MacOS/toolkit",
                               std::filesystem::copy_options::overwrite_existing);
    std::string ppd = readFile(EXAMPLE_PPD);
    // The line is replaced from its keyword up to, but not including, its line break. The example
    // PPD must contain the keyword: otherwise at is npos and replace throws std::out_of_range.
    const auto at = ppd.find("*APDialogExtension:");
    const auto end = ppd.find('\n', at);
    ppd.replace(at, end - at, "*APDialogExtension: \"" + bundle + "\"");
    return writeIn(work, "toolkit.ppd", ppd + extraPPDText);
  }

  // Lists the names directly inside tmp. An empty list after a run shows that the filter removed
  // its files, and a list taken during a run shows what it is using.
  std::vector<std::string> tmpEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempDir work;
  std::string tmp;
  // The complete environment of the child. It lasts for the whole test, so a loop over cases has
  // to set or erase each variable that an earlier case changed.
  std::map<std::string, std::string> env;
  std::string job;
  std::string jobPath;
};

TEST_F(PsfilterProcessTest, WrongArgumentCountsPrintUsage) {
  // The counts include the program name. Six and seven entries are the valid ones, without and
  // with a file, so 5 and 8 lie just outside on either side.
  for (std::size_t count : {1u, 5u, 8u}) {
    std::vector<std::string> argv{PSFILTER, "1", "alice", "title", "1", "", jobPath, "extra"};
    // Cuts the full list of eight down to its first count entries, so the arguments that remain
    // are themselves valid.
    argv.resize(count);
    const Outcome result = run(argv);
    EXPECT_EQ(result.status, 1) << count;
    EXPECT_EQ(result.out, "") << count;
    EXPECT_EQ(result.err, std::string("Unexpected number of arguments. Usage:\n\n") + PSFILTER +
                              " job-id username job-title num-copies options [ file ]\n")
        << count;
  }
}

TEST_F(PsfilterProcessTest, WithoutPPDOnlyBodyAndA4TrailerAreWritten) {
  const Outcome result = run(args(""));
  EXPECT_EQ(result.status, 0) << result.err;
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print the 70,000-byte body on a failure.
  EXPECT_TRUE(result.out == job + kTrailerA4);
  EXPECT_TRUE(result.logged(
      "INFO: A required component could not be found, some print settings may not be applied"))
      << result.err;
  // Nothing was asked of the tool, so nothing went unapplied.
  EXPECT_EQ(result.err.find("The toolkit tool is missing"), std::string::npos) << result.err;
}

TEST_F(PsfilterProcessTest, TrailerCarriesTheJobsOrThePPDsPageSize) {
  // A small PPD with Letter as its default size, unlike the A4 used without a PPD, and with no
  // job-control entries. The output can therefore be compared as a whole: body, then trailer.
  const std::string noJCL =
      writeIn(work, "plain.ppd",
              "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n"
              "*LanguageVersion: English\n*LanguageEncoding: ISOLatin1\n"
              "*PCFileName: \"PLAIN.PPD\"\n*Manufacturer: \"Nubis\"\n*Product: \"(Plain)\"\n"
              "*ModelName: \"Plain\"\n*ShortNickName: \"Plain\"\n*NickName: \"Plain\"\n"
              "*PSVersion: \"(3010.000) 0\"\n*LanguageLevel: \"3\"\n*ColorDevice: False\n"
              "*DefaultColorSpace: Gray\n*FileSystem: False\n*Throughput: \"1\"\n"
              "*TTRasterizer: Type42\n"
              "*OpenUI *PageSize: PickOne\n*OrderDependency: 10 AnySetup *PageSize\n"
              "*DefaultPageSize: Letter\n*PageSize Letter: \"\"\n*PageSize A5: \"\"\n"
              "*CloseUI: *PageSize\n");
  // pageSize is the name expected in the trailer. The job's PageSize comes first, then the PPD's
  // default.
  struct Case {
    std::optional<std::string> ppd;
    std::string options;
    std::string pageSize;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "PageSize=A5", "A5"},
           {noJCL, "", "Letter"},
           {noJCL, "PageSize=A5", "A5"},
           // A line break from the job must not start a command of its own.
           {std::nullopt, "PageSize=\"A4\r\n@PJL SET PASSWORD=1\"", "A4@PJL SET PASSWORD=1"}}) {
    // env outlives each case, so a case without a PPD has to erase the one the case before it left
    // behind.
    if (c.ppd) {
      env["PPD"] = *c.ppd;
    } else {
      env.erase("PPD");
    }
    const Outcome result = run(args(c.options));
    EXPECT_EQ(result.status, 0) << result.err;
    // A PPD without a job-control header gives no header at all.
    EXPECT_TRUE(result.out == job + printerStreamTrailer(c.pageSize))
        << c.options << " " << c.pageSize;
  }
}

TEST_F(PsfilterProcessTest, ExamplePPDHeaderIsRewrittenAndEndsBeforeTheBody) {
  env["PPD"] = EXAMPLE_PPD;
  // The option names jdoe while the user argument is alice, so each header line shows which of the
  // two it was made from.
  const Outcome result = run(args("com.corvana.username=jdoe JCLDocumentType=Photo"));
  ASSERT_EQ(result.status, 0) << result.err;
  // This command ends the job-control header. Whatever follows its line break must already be the
  // body.
  const std::string enter = "@PJL ENTER LANGUAGE = POSTSCRIPT\n";
  const auto headerEnd = result.out.find(enter);
  ASSERT_NE(headerEnd, std::string::npos);
  const std::string header = result.out.substr(0, headerEnd + enter.size());
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(header.rfind("\x1b%-12345X@PJL\n", 0), 0u) << header;
  // ppdEmitJCL is given the arguments; the rules follow the job's options.
  EXPECT_NE(header.find("@PJL SET USERNAME = \"alice\"\n"), std::string::npos) << header;
  // The title has double quotes, which would end the quoted PJL value too early, so they must
  // arrive as single quotes.
  EXPECT_NE(header.find("DISPLAY = \"42 alice Quarterly 'report'\""), std::string::npos) << header;
  EXPECT_NE(header.find("@PJL COMMENT DSSC PRINT USERLOGIN=jdoe\r\n"), std::string::npos) << header;
  // The option says Photo, and the header line carries it in upper case.
  EXPECT_NE(header.find("@PJL COMMENT DSSC PRINT DOCUMENTTYPE=PHOTO\r\n"), std::string::npos)
      << header;
  // The number comes from the copies argument, which args sets to 2; the job's options say nothing
  // about copies.
  EXPECT_NE(header.find("@PJL SET COPIES = 2\r\n"), std::string::npos) << header;
  EXPECT_TRUE(result.out.substr(header.size()) == job + kTrailerA4);
}

TEST_F(PsfilterProcessTest, LineBreaksInTitleAndUserCannotSplitTheHeader) {
  env["PPD"] = EXAMPLE_PPD;
  std::vector<std::string> argv = args("com.corvana.username=jdoe");
  argv[2] = "al\r\nice";
  // If the line break survived, the rest of the title would start a line and the printer would
  // take it as a command for 9 copies.
  argv[3] = "Report\r\n@PJL SET COPIES = 9";
  const Outcome result = run(argv);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string header = result.out.substr(0, result.out.find("@PJL ENTER LANGUAGE"));
  // Only the CR and LF are dropped. The remaining text is kept, but it now stands inside the
  // quoted value.
  EXPECT_NE(header.find("@PJL JOB NAME = \"Report@PJL SET COPIES = 9\" DISPLAY = \"42 alice "
                        "Report@PJL"),
            std::string::npos)
      << header;
  EXPECT_NE(header.find("@PJL SET USERNAME = \"alice\"\n"), std::string::npos) << header;
  // The text may occur within a line, as checked above, but never at the start of one. The next
  // check makes sure that the real copies line is still written.
  EXPECT_EQ(header.find("\n@PJL SET COPIES = 9"), std::string::npos) << header;
  EXPECT_NE(header.find("@PJL SET COPIES = 2\r\n"), std::string::npos) << header;
}

TEST_F(PsfilterProcessTest, UnsetHostDomainGivesAnEmptyDomainLine) {
  env["PPD"] = EXAMPLE_PPD;
  char buffer[256] = {};
  // One byte less than the buffer is offered, so the zeros it was filled with still end the name
  // if the call uses all the space it is given.
  ASSERT_EQ(::getdomainname(buffer, sizeof(buffer) - 1), 0);
  const std::string host(buffer);
  const Outcome result = run(args(""));
  ASSERT_EQ(result.status, 0) << result.err;
  // Linux reports "(none)" for a domain that was never set. That word must not reach the header,
  // so nothing is expected after the equals sign.
  const std::string expected = host == "(none)" ? std::string() : host;
  EXPECT_NE(result.out.find("@PJL COMMENT DSSC PRINT DOMAINNAME=" + expected + "\r\n"),
            std::string::npos);
  // No directory lookup was asked for, so the log should not mention one.
  EXPECT_EQ(result.err.find("directory"), std::string::npos) << result.err;
}

TEST_F(PsfilterProcessTest, JobOnStandardInputIsSpooledAndRemoved) {
  // A pipe lets the test decide when the input ends, and so hold the filter in the middle of
  // spooling.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Streams streams;
  streams.stdinFd = fds[0];
  const std::string outPath = work.path().string() + "/stdout";
  test_support::ChildProcess child = spawn(args("", false), streams, outPath);
  ::close(fds[0]);
  // Half the job is about 35,000 bytes, which fits into an empty pipe, so this write cannot block
  // even if the filter has not started to read.
  const std::string half = job.substr(0, job.size() / 2);
  ASSERT_EQ(::write(fds[1], half.data(), half.size()), static_cast<ssize_t>(half.size()));
  // The filter blocks on its input; its spool file must be there meanwhile.
  std::vector<std::string> during;
  // Nothing announces that the spool file has been made, so the directory is polled, giving up the
  // processor between looks.
  while (during.empty()) {
    during = tmpEntries();
    std::this_thread::yield();
  }
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].rfind("jobfilter-", 0), 0u) << during[0];
  // The last six characters differ from run to run, so only the prefix and the total length can be
  // checked.
  EXPECT_EQ(during[0].size(), std::string("jobfilter-XXXXXX").size());
  const std::string rest = job.substr(half.size());
  // The second half completes the job. Closing the write end after it tells the filter that the
  // input is over; until then it would go on waiting.
  ASSERT_EQ(::write(fds[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  ::close(fds[1]);
  const Outcome result = finish(child, outPath);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out == job + kTrailerA4);
  // The file seen during the run must be gone once the filter has ended.
  EXPECT_TRUE(tmpEntries().empty());
}

TEST_F(PsfilterProcessTest, ToolkitOutputsAreRemovedAndTheArgumentFileKept) {
  env["PPD"] = ppdWithToolkit();
  // Taken before the runs, because equal contents alone would not show that the file had been
  // rewritten with the same bytes.
  const auto before = std::filesystem::last_write_time(jobPath);
  Streams fromStdin;
  fromStdin.stdinPath = jobPath;
  // The job comes once as a file argument, which belongs to the caller and must stay, and once
  // through standard input, where the filter makes a copy that it has to remove.
  for (bool withFile : {true, false}) {
    const Outcome result =
        run(args("com.corvana.pde.watermark.text=Draft BookletPaperSize=A4", withFile),
            withFile ? Streams{} : fromStdin);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find("INFO: A required component"), std::string::npos) << result.err;
    // Searched for and not compared as a whole, because the example PPD puts a job-control header
    // before the body.
    EXPECT_TRUE(result.out.find(job + kTrailerA4) != std::string::npos) << withFile;
    EXPECT_TRUE(tmpEntries().empty()) << withFile;
  }
  EXPECT_TRUE(readFile(jobPath) == job);
  EXPECT_TRUE(std::filesystem::last_write_time(jobPath) == before);
}

TEST_F(PsfilterProcessTest, FailedToolkitStageIsLoggedAndTheJobPrinted) {
  env["PPD"] = ppdWithToolkit();
  // Makes the substitute fail its watermark stage and report "no font" with a line end. The same
  // text has to come back in the DEBUG line below.
  env["TOOLKIT_SUBSTITUTE_FAIL"] = "watermark:3:no font\n";
  const Outcome result = run(args("com.corvana.pde.watermark.text=Draft"));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.logged("ERROR: Unable to apply watermark")) << result.err;
  // The tool's line end is not logged (as an escaped "\n").
  EXPECT_TRUE(result.logged("DEBUG: Unable to apply watermark: no font")) << result.err;
  EXPECT_NE(result.err.find("\nDEBUG: Unable to apply watermark: "), std::string::npos)
      << result.err;
  // The body follows the header directly and unchanged, so nothing from the failed stage got into
  // the stream.
  EXPECT_TRUE(result.out.find("@PJL ENTER LANGUAGE = POSTSCRIPT\n" + job + kTrailerA4) !=
              std::string::npos);
  EXPECT_TRUE(tmpEntries().empty());
}

TEST_F(PsfilterProcessTest, ToolkitWithoutExecutableIsReportedMissing) {
  env["PPD"] = ppdWithToolkit();
  // The bundle stays and the PPD still names it; only the executable inside is gone.
  std::filesystem::remove(work.path().string() + "/Settings.plugin/Contents/MacOS/toolkit");
  // Three settings that need the tool, so that the warning has a list to give. They must be named
  // together on one line, in the order shown below.
  const Outcome result =
      run(args("com.corvana.pde.watermark.text=Draft BookletPaperSize=A4 UseBackCover=True"));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.logged(
      "INFO: A required component could not be found, some print settings may not be applied"))
      << result.err;
  EXPECT_TRUE(
      result.logged("WARNING: The toolkit tool is missing; these print settings were not "
                    "applied: com.corvana.pde.watermark.text, BookletPaperSize, "
                    "UseBackCover"))
      << result.err;
}

// With duplex moved into the job-control header, the booklet stage's short-edge mark shows there:
// it is made before the header is written.
TEST_F(PsfilterProcessTest, BookletMarkReachesTheHeader) {
  const std::string ppd = ppdWithToolkit();
  std::string text = readFile(ppd);
  // The first change moves Duplex into the JCLSetup section, so that its choice is written into
  // the header. The other two give the two-sided choices PJL text: "Tumble false" becomes LONGEDGE
  // and "Tumble true" becomes SHORTEDGE. In a PPD string <0A> is the hexadecimal form of a line
  // feed.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"*OrderDependency: 40 AnySetup *Duplex", "*OrderDependency: 45 JCLSetup *Duplex"},
           {"\"<</Duplex true/Tumble false>>setpagedevice\"", "\"@PJL SET BINDING=LONGEDGE<0A>\""},
           {"\"<</Duplex true/Tumble true>>setpagedevice\"",
            "\"@PJL SET BINDING=SHORTEDGE<0A>\""}}) {
    const auto at = text.find(from);
    // Stops here with the missing text named; replace would otherwise throw for a position of
    // npos.
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }
  env["PPD"] = writeIn(work, "duplex-jcl.ppd", text);
  // fail is what the substitute is told to fail at, empty for nothing; binding is the edge that
  // must then stand in the header.
  struct Case {
    std::string fail;
    std::string binding;
  };
  // The job itself asks for DuplexNoTumble, the long edge. If the booklet stage works, the header
  // must say SHORTEDGE; if it fails, the job's own choice has to stand and the header says
  // LONGEDGE.
  for (const Case& c : std::vector<Case>{{"", "SHORTEDGE"}, {"booklet:3:bad size", "LONGEDGE"}}) {
    env["TOOLKIT_SUBSTITUTE_FAIL"] = c.fail;
    const Outcome result = run(args("Duplex=DuplexNoTumble BookletPaperSize=A4"));
    EXPECT_EQ(result.status, 0) << result.err;
    const auto binding = result.out.find("@PJL SET BINDING=" + c.binding + "\n");
    EXPECT_NE(binding, std::string::npos) << c.binding;
    // A match after the ENTER LANGUAGE command would be in the PostScript part, so the position is
    // checked as well.
    EXPECT_LT(binding, result.out.find("@PJL ENTER LANGUAGE")) << c.binding;
    EXPECT_TRUE(tmpEntries().empty());
  }
}

TEST_F(PsfilterProcessTest, DirectoryIsAskedForTheOptionsUserWhenEnabled) {
  // The entries stand in order from the root down, as a directory takes an entry only under a
  // parent that exists. jdoe is the only user.
  const std::string beta =
      "dn: dc=beta\nobjectClass: domain\ndc: beta\n\n"
      "dn: dc=alpha,dc=beta\nobjectClass: domain\ndc: alpha\n\n"
      "dn: uid=jdoe,dc=alpha,dc=beta\nobjectClass: account\nuid: jdoe\n";
  directorytest::Slapd slapd(std::vector<directorytest::Slapd::Database>{{"dc=beta", beta}});
  // The server's log is added to the message, because without a running server the checks below
  // could say nothing about the filter.
  ASSERT_TRUE(slapd.running()) << slapd.log();
  env["LDAPCONF"] = writeIn(work, "ldap.conf", "URI " + slapd.uri() + "\nBASE dc=alpha,dc=beta\n");
  // Set by SetUp; left in place, it would keep libldap from reading the file just written.
  env.erase("LDAPNOINIT");
  env["PPD"] = EXAMPLE_PPD;
  // Both spellings must switch the lookup on.
  for (const std::string value : {"true", "True"}) {
    const Outcome result =
        run(args("com.corvana.username=jdoe UseOpenDirectoryForAuthentication=" + value));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.logged("INFO: Found 1 records for user jdoe")) << result.err;
    // The domain is built from the dc parts of the user's entry: "uid=jdoe,dc=alpha,dc=beta" gives
    // "alpha.beta".
    EXPECT_NE(result.out.find("@PJL COMMENT DSSC PRINT DOMAINNAME=alpha.beta\r\n"),
              std::string::npos)
        << value;
    // The lookup is made for the option's user, but the USERNAME line still carries the user
    // argument.
    EXPECT_NE(result.out.find("@PJL SET USERNAME = \"alice\"\n"), std::string::npos) << value;
  }
  // The server is still running and configured, so the missing log line shows that the option kept
  // the filter from asking, not that there was nothing to ask.
  const Outcome off =
      run(args("com.corvana.username=jdoe UseOpenDirectoryForAuthentication=False"));
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.err.find("records for user"), std::string::npos) << off.err;
  EXPECT_EQ(off.out.find("DOMAINNAME=alpha.beta"), std::string::npos);
}

// The font and LDAP modules are loaded only when a job needs them; where they are missing the job
// takes the same fall-backs as without fonts or without a directory, and prints the same stream.
TEST_F(PsfilterProcessTest, MissingModulesLeaveTheJobOnItsFallBacks) {
  env["PPD"] = ppdWithToolkit();
  // Both runs below write to this one record, which is why two watermark entries are expected at
  // the end.
  env["TOOLKIT_SUBSTITUTE_RECORD"] = work.path().string() + "/record";
  const std::string options =
      "com.corvana.pde.watermark.text=Draft com.corvana.username=jdoe "
      "UseOpenDirectoryForAuthentication=True";
  std::vector<std::string> argv = args(options);
  const Outcome withModules = run(argv);
  // The same arguments and environment go to a second program that does not find the modules, so
  // any difference in the result comes from them alone.
  argv[0] = PSFILTER_WITHOUT_MODULES;
  const Outcome without = run(argv);
  ASSERT_EQ(without.status, 0) << without.err;
  EXPECT_TRUE(without.logged(
      "DEBUG: Unable to create directory services session: The directory client cannot be "
      "loaded: psfilter-ldap.so: cannot open shared object file: No such file or directory"))
      << without.err;
  // A module that cannot be loaded is reported for debugging only, because the job still prints.
  EXPECT_EQ(without.err.find("ERROR:"), std::string::npos) << without.err;
  EXPECT_NE(without.out.find("@PJL COMMENT DSSC PRINT DOMAINNAME=\r\n"), std::string::npos);
  // The streams can be equal because the first run has no directory either: SetUp configures none,
  // so both leave the domain empty.
  EXPECT_TRUE(without.out == withModules.out);
  EXPECT_EQ(withModules.status, 0) << withModules.err;
  // The watermark stage ran both times, measured by estimate where the fonts were missing.
  const std::string record = readFile(work.path().string() + "/record");
  std::size_t runs = 0;
  // Each step goes to the character after the next 0x1e separator. With no separator left, find
  // gives npos and npos + 1 wraps to 0, which would start the count again; the break below leaves
  // the loop before that happens.
  for (std::size_t at = 0; at < record.size(); at = record.find('\x1e', at) + 1) {
    // The length 10 is given so that the zero byte after the name belongs to the text; otherwise
    // the string would end before it and longer names starting with "watermark" would match too.
    runs += record.compare(at, 10, std::string("watermark\0", 10)) == 0;
    if (record.find('\x1e', at) == std::string::npos) {
      break;
    }
  }
  EXPECT_EQ(runs, 2u);
  EXPECT_TRUE(tmpEntries().empty());
}

TEST_F(PsfilterProcessTest, UnreadableJobFileStopsTheJob) {
  std::filesystem::remove(jobPath);
  const Outcome missing = run(args(""));
  EXPECT_EQ(missing.status, 1);
  // The fixed message, then the file and the system's reason for the administrator.
  EXPECT_TRUE(missing.logged("CRIT: Unable to read from input")) << missing.err;
  EXPECT_TRUE(missing.logged("DEBUG: " + jobPath + ": No such file or directory")) << missing.err;
  // The input is found unreadable before anything is written, so the printer gets neither header
  // nor trailer.
  EXPECT_EQ(missing.out, "");
}

TEST_F(PsfilterProcessTest, SpoolFileThatCannotBeMadeNamesTheCause) {
  struct Case {
    std::string tmpdir;
    std::string debugLine;
  };
  const std::string missingDir = work.path().string() + "/missing";
  // One path component of 1,100 characters, far above the 255 that Linux file systems commonly
  // allow, which gives a second and different system error.
  const std::string longDir = "/" + std::string(1100, 'd');
  const std::vector<Case> cases = {
      {missingDir,
       "DEBUG: No spool file can be made in " + missingDir + ": No such file or directory"},
      {longDir, "DEBUG: No spool file can be made in " + longDir + ": File name too long"},
  };
  for (const auto& c : cases) {
    // The length tells the cases apart without filling the output with the long path.
    SCOPED_TRACE(c.tmpdir.size());
    env["TMPDIR"] = c.tmpdir;
    // Without a file argument the job must be spooled, which is the step that needs TMPDIR.
    const Outcome result = run(args("", false));
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.logged("CRIT: Unable to spool print job")) << result.err;
    EXPECT_TRUE(result.logged(c.debugLine)) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

// CUPS cancels with SIGTERM wherever the filter is: the filter ends by that signal and leaves
// neither its own files nor a toolkit child behind.
enum class CancelPoint { Spooling, Toolkit, Copying };

// Supplies the test name suffix and the text for failures, so the strings must keep to letters,
// digits and underscores, which GoogleTest requires of names. The return after the switch covers a
// value outside the enumeration.
const char* nameOf(CancelPoint point) {
  switch (point) {
    case CancelPoint::Spooling:
      return "WhileSpooling";
    case CancelPoint::Toolkit:
      return "WhileTheToolkitRuns";
    case CancelPoint::Copying:
      return "WhileCopying";
  }
  return "";
}

void PrintTo(CancelPoint point, std::ostream* out) {
  *out << nameOf(point);
}

// Adds the parameter to the process fixture, so the cancel test has the same directory,
// environment and helpers.
class PsfilterCancelTest : public PsfilterProcessTest,
                           public ::testing::WithParamInterface<CancelPoint> {};

// Brings the filter to a known point, waits until something visible proves that it is there, sends
// SIGTERM, and then looks for files and processes left behind.
TEST_P(PsfilterCancelTest, LeavesNoFilesAndNoChild) {
  const CancelPoint point = GetParam();
  const std::string pidFile = work.path().string() + "/toolkit.pid";
  if (point == CancelPoint::Toolkit) {
    env["PPD"] = ppdWithToolkit();
    // The substitute hangs and writes its process id to this file. The file shows that the tool
    // has started and tells the test which process must be gone afterwards.
    env["TOOLKIT_SUBSTITUTE_HANG"] = "*:" + pidFile;
  }
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  Streams streams;
  streams.stdinFd = input[0];
  streams.stdoutFd = output[1];  // never read: the body copy blocks once the pipe is full
  const std::string options =
      point == CancelPoint::Toolkit ? "com.corvana.pde.watermark.text=Draft" : "";
  test_support::ChildProcess child = spawn(args(options, false), streams, {});
  ::close(input[0]);
  ::close(output[1]);
  // For the spooling case only 1,000 bytes are sent and the pipe stays open, so the filter has to
  // wait for more. The other cases need the whole job to get past that point.
  const std::string part = point == CancelPoint::Spooling ? job.substr(0, 1000) : job;
  // The whole job is larger than the pipe, so this write returns only after the filter has read
  // part of it.
  ASSERT_EQ(::write(input[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
  if (point != CancelPoint::Spooling) {
    ::close(input[1]);
  }

  // Polls every 10 ms, at most 6,000 times, so it waits for about a minute. The result is a fresh
  // look at the condition after the loop.
  auto until = [](auto predicate) {
    for (int i = 0; i < 6000 && !predicate(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
  };
  pid_t toolkit = 0;
  if (point == CancelPoint::Spooling) {
    EXPECT_TRUE(until([&] { return tmpEntries().size() == 1; }));
  } else if (point == CancelPoint::Toolkit) {
    EXPECT_TRUE(until([&] { return std::filesystem::exists(pidFile); }));
    toolkit = std::atoi(readFile(pidFile).c_str());
    // This must stop the test: kill with process id 0 would signal the test's own process group
    // further down.
    ASSERT_GT(toolkit, 0);
  } else {
    // The body goes out at the final flush, which blocks once the pipe holds 64 KiB.
    EXPECT_TRUE(until([&] {
      // FIONREAD tells how many bytes are waiting without taking them out, so the pipe stays full
      // and the filter stays blocked.
      int queued = 0;
      return ::ioctl(output[0], FIONREAD, &queued) == 0 && queued >= 65536;
    }));
    // The spooled input must still exist at this point; otherwise the check after the signal would
    // prove nothing for this case.
    EXPECT_EQ(tmpEntries().size(), 1u);
  }
  child.signal(SIGTERM);
  const Outcome cancelled = finish(child, {}, false);
  // Kept open until the filter has ended. Closed earlier, it would look like the end of the input
  // and the filter could move on from spooling.
  if (point == CancelPoint::Spooling) {
    ::close(input[1]);
  }
  ::close(output[0]);

  // An exit status, even a failing one, is not enough: the filter has to end by the signal itself
  // so that its parent sees a cancelled job.
  EXPECT_EQ(cancelled.termSignal, SIGTERM) << cancelled.status << " " << cancelled.err;
  EXPECT_TRUE(tmpEntries().empty());
  if (toolkit > 0) {
    // Signal 0 delivers nothing and only reports whether the process exists. The SIGKILL after it
    // keeps a failed test from leaving the hanging tool behind.
    EXPECT_NE(::kill(toolkit, 0), 0) << "the toolkit child is still running";
    ::kill(toolkit, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(Points, PsfilterCancelTest,
                         ::testing::Values(CancelPoint::Spooling, CancelPoint::Toolkit,
                                           CancelPoint::Copying),
                         [](const ::testing::TestParamInfo<CancelPoint>& point) {
                           return std::string(nameOf(point.param));
                         });

TEST_F(PsfilterProcessTest, CutOutputIsAFailure) {
  env["PPD"] = EXAMPLE_PPD;
  // A reader that is gone, and a device that is full.
  int fds[2];
  // The read end is closed before the filter starts, so its very first write to the pipe must
  // fail.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  Streams closed;
  closed.stdoutFd = fds[1];
  const Outcome gone = run(args(""), closed);
  ::close(fds[1]);
  // Status 1 also shows that the filter lives through the broken pipe and reports it; a death by
  // SIGPIPE would give -1 and no message.
  EXPECT_EQ(gone.status, 1) << gone.err;
  EXPECT_TRUE(gone.logged("CRIT: Unable to process input print data")) << gone.err;

  Streams full;
  // On Linux each write to /dev/full fails with "No space left on device".
  full.stdoutFd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full.stdoutFd, 0);
  const Outcome noSpace = run(args(""), full);
  ::close(full.stdoutFd);
  EXPECT_EQ(noSpace.status, 1) << noSpace.err;
  EXPECT_TRUE(noSpace.logged("CRIT: Unable to process input print data")) << noSpace.err;

  // A tiny job fails at its body (which the kernel writes at once) or, when empty, only at the
  // final flush.
  env.erase("PPD");
  for (const std::string body : {"%!PS\n", ""}) {
    const std::string small = writeIn(work, "small.ps", body);
    std::vector<std::string> argv = args("");
    // args puts the job file last, so replacing the last entry swaps the job and nothing else.
    argv.back() = small;
    full.stdoutFd = ::open("/dev/full", O_WRONLY);
    const Outcome flushFails = run(argv, full);
    ::close(full.stdoutFd);
    EXPECT_EQ(flushFails.status, 1) << flushFails.err;
    EXPECT_TRUE(flushFails.logged("CRIT: Unable to process input print data")) << flushFails.err;
    EXPECT_TRUE(tmpEntries().empty());
  }
}

}  // namespace

// What the toolkit substitute was run with, and the printer stream: the two things a setting
// changes.
struct RecordedRun {
  Outcome outcome;
  // Stays empty when the tool was not run, so two runs that both did without it compare as equal.
  std::string toolkitArguments;
};

// Lets a test run two option strings and compare everything they lead to, both what reaches the
// tool and what reaches the printer.
class QueueOptionsTest : public PsfilterProcessTest {
 protected:
  RecordedRun runRecorded(const std::string& options) {
    // A new record for each run; in a shared one the arguments of earlier runs would be mixed into
    // the comparison.
    const std::string record = work.path().string() + "/record-" + std::to_string(++runs_);
    env["TOOLKIT_SUBSTITUTE_RECORD"] = record;
    RecordedRun recorded{run(args(options)), {}};
    // No record exists if no setting needed the tool, which is a normal result here and not a
    // failure.
    if (std::filesystem::exists(record)) {
      recorded.toolkitArguments = readFile(record);
    }
    // The tool's temporary output path differs from run to run; the arguments before it do not.
    if (const auto last = recorded.toolkitArguments.rfind(tmp); last != std::string::npos) {
      recorded.toolkitArguments.resize(last);
    }
    return recorded;
  }
  int runs_ = 0;
};

TEST_F(QueueOptionsTest, PPDOptionsGiveTheDialogExtensionsStreamByteForByte) {
  env["PPD"] = ppdWithToolkit();
  struct Case {
    const char* queueOptions;
    const char* dialogExtensionOptions;
  };
  // "Custom.4711" and "{Code=4711}" are two ways to write a custom value and must give the same
  // result. Some choices are translated: Red becomes 255,0,0 and Below becomes ordering 1. For the
  // department code the dialog's own name wins, then the PPD option, then job-account-id, then
  // job-billing: of 77 and 88 in the attributes, 77 is used.
  const std::vector<Case> cases = {
      {"DepartmentCode=Custom.4711", "com.corvana.pde.print-mode-nbx.departmentCode=4711"},
      {"DepartmentCode={Code='A 12'}", "com.corvana.pde.print-mode-nbx.departmentCode='A 12'"},
      {"PrintMode=Private PrivatePassword=Custom.9876",
       "PrintMode=Private com.corvana.pde.print-mode-nbx.privatePassword=9876"},
      {"StoreToEVault=True PrintAsWell=False BoxNumber=Custom.12 BoxName=Custom.Sales "
       "BoxFolder={Folder=Q3} BoxPassword=Custom.pw1 BoxExtendedPassword=Custom.ex2",
       "StoreToEVault=True PrintAsWell=False com.corvana.pde.e-vault.boxNumber=12 "
       "com.corvana.pde.e-vault.boxName=Sales com.corvana.pde.e-vault.boxFolder=Q3 "
       "com.corvana.pde.e-vault.boxPassword=pw1 com.corvana.pde.e-vault.boxPasswordEx=ex2"},
      {"ColorMatching=Standard RGBSourceProfile=Custom.Adobe CMYKSourceProfile=Custom.Coated "
       "OutputProfile=Custom.Out DeviceColorOnly=On RenderingIntent=Saturation",
       "com.corvana.pde.advancedcolorsettings.mode=Standard "
       "com.corvana.pde.advancedcolorsettings.rgb-source=Adobe "
       "com.corvana.pde.advancedcolorsettings.cmyk-source=Coated "
       "com.corvana.pde.advancedcolorsettings.cmyk-dest=Out "
       "com.corvana.pde.advancedcolorsettings.device-color-only=On "
       "com.corvana.pde.advancedcolorsettings.rendering-intent=Saturation"},
      {"PrinterColorProfile=Custom.Vivid",
       "com.corvana.pde.advancedcolorsettings.customized-rgb-profile=Vivid"},
      {"WatermarkText=Custom.Draft WatermarkSize=72 WatermarkColor=Red WatermarkAngle=Custom.-30 "
       "WatermarkAcross=Custom.25 WatermarkUp={Percent=12.5} WatermarkLayer=Below "
       "WatermarkFont=Times-Bold",
       "com.corvana.pde.watermark.text=Draft com.corvana.pde.watermark.size=72 "
       "com.corvana.pde.watermark.color=255,0,0 com.corvana.pde.watermark.angle=-30 "
       "com.corvana.pde.watermark.x=25 com.corvana.pde.watermark.y=12.5 "
       "com.corvana.pde.watermark.ordering=1 com.corvana.pde.watermark.font=Times-Bold"},
      // A dialog left empty sends None: nothing is set.
      {"WatermarkText=None DepartmentCode=None PrintMode=Private PrivatePassword=None",
       "PrintMode=Private"},
      // The IPP attributes, and the dialog extension's own name winning over them and the PPD's.
      {"job-account-id=77 job-billing=88", "com.corvana.pde.print-mode-nbx.departmentCode=77"},
      {"job-billing=88", "com.corvana.pde.print-mode-nbx.departmentCode=88"},
      {"job-password=1234",
       "PrintMode=Private com.corvana.pde.print-mode-nbx.privatePassword=1234"},
      {"DepartmentCode=Custom.1 job-account-id=2 com.corvana.pde.print-mode-nbx.departmentCode=3",
       "com.corvana.pde.print-mode-nbx.departmentCode=3"},
      {"DepartmentCode=Custom.1 job-account-id=2",
       "com.corvana.pde.print-mode-nbx.departmentCode=1"},
      {"WatermarkText=Custom.Q com.corvana.pde.watermark.text=P WatermarkSize=Custom.20",
       "com.corvana.pde.watermark.text=P com.corvana.pde.watermark.size=20"},
  };
  for (const Case& c : cases) {
    const RecordedRun queue = runRecorded(c.queueOptions);
    const RecordedRun dialog = runRecorded(c.dialogExtensionOptions);
    EXPECT_EQ(queue.outcome.status, 0) << c.queueOptions << "\n" << queue.outcome.err;
    EXPECT_EQ(queue.outcome.out, dialog.outcome.out) << c.queueOptions;
    // The stream alone would not show a wrong watermark argument, so what the tool was given is
    // compared too.
    EXPECT_EQ(queue.toolkitArguments, dialog.toolkitArguments) << c.queueOptions;
    // Matches WARN and WARNING alike, so neither a rejected value nor a missing tool can go
    // unnoticed.
    EXPECT_EQ(queue.outcome.err.find("WARN"), std::string::npos) << queue.outcome.err;
  }
  // The cases above are not all vacuous: the watermark reached the tool, the code the header.
  EXPECT_NE(runRecorded(cases[6].queueOptions).toolkitArguments.find("Draft"), std::string::npos);
  EXPECT_NE(runRecorded(cases[0].queueOptions).outcome.out.find("ACCESSCODE=4711\r\n"),
            std::string::npos);
}

TEST_F(QueueOptionsTest, ValuesThePPDDoesNotAllowAreLeftOutWithAWarning) {
  env["PPD"] = ppdWithToolkit();
  // The reference stream. Each case below starts with the same PrintMode=Private, so leaving out
  // its second option must give exactly this output.
  const RecordedRun plain = runRecorded("PrintMode=Private");
  // options is the whole job string; option is the one name that the warning has to give.
  struct Case {
    const char* options;
    const char* option;
  };
  // Each secret is 5150, which must never reach the log; the header equals one without it.
  for (const Case& c : std::vector<Case>{
           {"PrintMode=Private PrivatePassword=Custom.51505", "PrivatePassword"},
           {"PrintMode=Private PrivatePassword=Custom.515", "PrivatePassword"},
           {"PrintMode=Private PrivatePassword={Password=5150 Extra=1}", "PrivatePassword"},
           {"PrintMode=Private PrivatePassword=5150", "PrivatePassword"},
           {"PrintMode=Private DepartmentCode='Custom.5150\r\n@PJL SET X=1'", "DepartmentCode"},
           {"PrintMode=Private WatermarkSize=Custom.5150", "WatermarkSize"},
           {"PrintMode=Private WatermarkSize=Custom.12pt", "WatermarkSize"},
           {"PrintMode=Private WatermarkAngle=Custom.5150", "WatermarkAngle"},
           {"PrintMode=Private WatermarkAcross=Custom.5150", "WatermarkAcross"},
           {"PrintMode=Private WatermarkUp={Percent=50 Other=1}", "WatermarkUp"},
           {"PrintMode=Private WatermarkUp={Other=50}", "WatermarkUp"},
           {"PrintMode=Private WatermarkColor=Purple", "WatermarkColor"},
           {"PrintMode=Private BoxNumber=Custom.abc", "BoxNumber"},
           // A dialog without fields for custom values sends the bare choice.
           {"PrintMode=Private DepartmentCode=Custom", "DepartmentCode"},
       }) {
    // The job is still printed: a value that is not allowed costs only its own option, not the
    // job.
    const RecordedRun run = runRecorded(c.options);
    EXPECT_EQ(run.outcome.status, 0) << c.options;
    EXPECT_EQ(run.outcome.out, plain.outcome.out) << c.options;
    // The line break put in front lets a warning on the first line of the log match too, while one
    // in the middle of a line does not.
    EXPECT_NE(("\n" + run.outcome.err)
                  .find(std::string("\nWARN: The print option ") + c.option + " is left out: "),
              std::string::npos)
        << run.outcome.err;
    EXPECT_EQ(run.outcome.err.find("5150"), std::string::npos) << c.options;
  }
}

TEST_F(QueueOptionsTest, AJobPasswordThePrinterCannotTakeIsRefused) {
  env["PPD"] = ppdWithToolkit();
  // Three digits, five digits, and two of the right length that hold a letter or a blank, so both
  // the length and the characters are tested.
  for (const char* password : {"123", "12345", "12a4", "1 34"}) {
    // The quotes keep "1 34" together as one value; without them the blank would end the option.
    const Outcome result = run(args(std::string("job-password='") + password + "'"));
    EXPECT_EQ(result.status, 1) << password;
    // Not even the job-control header may be sent. An option left out of a job still lets it
    // print, but a job password that cannot be used stops it.
    EXPECT_TRUE(result.out.empty()) << password;
    EXPECT_TRUE(
        result.logged("ERROR: The job password does not suit the printer (4 digits are "
                      "expected); the job is not printed"))
        << result.err;
    EXPECT_EQ(result.err.find(password), std::string::npos);
  }
  // A queue whose PPD cannot print privately does not print the job in the clear either.
  std::string ppd = readFile(EXAMPLE_PPD);
  // In a PPD "*%" starts a comment, so the line stays in the file but the keyword is no longer
  // there to be found.
  ppd.replace(ppd.find("*cupsJobPassword:"), std::strlen("*cupsJobPassword:"), "*% none:");
  env["PPD"] = writeIn(work, "nopin.ppd", ppd);
  // 1234 has the four digits that suited the printer above, so this refusal is due to the queue
  // and not to the password.
  const Outcome noPin = run(args("job-password=1234"));
  EXPECT_EQ(noPin.status, 1);
  EXPECT_TRUE(noPin.out.empty());
  EXPECT_TRUE(
      noPin.logged("ERROR: The job has a job password, but this queue cannot print "
                   "privately; the job is not printed"))
      << noPin.err;
}
