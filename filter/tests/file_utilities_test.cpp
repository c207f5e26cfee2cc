// psfilter's temporary files and names, and spooling the job to a file.
#include "CVFileUtilities.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using test_support::TempDir;
using testsupport::ScopedEnv;

namespace {

using testsupport::entriesOf;

using testsupport::writeIn;

using testsupport::PrintTo;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TEST(TemporaryFilename, TwoCallsGiveTwoNewEmptyFilesInTheTemporaryDirectory) {
  TempDir dir;
  // TMPDIR ends in a slash here and has none in the next test; both forms have to give a file
  // directly in that directory.
  ScopedEnv tmpdir("TMPDIR", dir.path().string() + "/");
  auto first = CVFileUtilities::generateTemporaryFilename();
  auto second = CVFileUtilities::generateTemporaryFilename();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const auto& path : {*first, *second}) {
    const std::filesystem::path p(path);
    EXPECT_EQ(p.parent_path(), std::filesystem::path(dir.path().string()));
    const std::string name = p.filename().string();
    // Sixteen is the ten characters of "jobfilter-" plus six that are filled in for each file.
    EXPECT_TRUE(name.starts_with("jobfilter-") && name.size() == 16) << name;
    EXPECT_TRUE(std::all_of(name.begin() + 10, name.end(), [](unsigned char ch) {
      return std::isalnum(ch);
    })) << name;
    // The name comes with an existing empty file, which is what keeps a second call from handing
    // out the same name.
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
  }
  EXPECT_EQ(entriesOf(dir).size(), 2u);
}

TEST(TemporaryFilename, PrefixNamesTheFile) {
  TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.path().string());
  auto path = CVFileUtilities::generateTemporaryFilenameWithPrefix("toolkit");
  ASSERT_TRUE(path);
  EXPECT_EQ(std::filesystem::path(*path).parent_path(), std::filesystem::path(dir.path().string()));
  EXPECT_TRUE(std::filesystem::path(*path).filename().string().starts_with("toolkit-"));
  EXPECT_EQ(std::filesystem::path(*path).filename().string().size(),
            std::string("toolkit-XXXXXX").size());
}

struct FailureCase {
  const char* name;
  std::string tmpdir;
};

class TemporaryFilenameFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TemporaryFilenameFailure, GivesNone) {
  ScopedEnv tmpdir("TMPDIR", GetParam().tmpdir);
  // A directory that cannot be used gives no name at all; the function does not fall back to
  // another directory.
  EXPECT_EQ(CVFileUtilities::generateTemporaryFilename(), std::nullopt);
}

// The first row is 5 + 1020 = 1025 bytes before any file name is added, so it fails on length
// alone. The second is short enough but has no directory to create the file in.
INSTANTIATE_TEST_SUITE_P(
    Table, TemporaryFilenameFailure,
    ::testing::Values(FailureCase{"pathTooLong", "/tmp/" + std::string(1020, 'd')},
                      FailureCase{"missingDirectory", "/nonexistent-psfilter-test-dir"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(TemporaryFilename, PathOf1023BytesFitsAndOneMoreDoesNot) {
  TempDir dir;
  // Nest directories until directory + "/jobfilter-XXXXXX" is exactly 1023 bytes long.
  const std::size_t directoryLength = 1023 - std::string("/jobfilter-XXXXXX").size();
  std::string directory = dir.path().string();
  // The file part takes 17 bytes, so the directory must be 1023 - 17 = 1006 bytes long. Each round
  // adds 201, a slash and 200 letters, because file systems limit a single name to about 255
  // bytes. From a 20-byte start, 986 bytes are missing, then 785, 584, 383 and 182, where the loop
  // stops.
  while (directoryLength - directory.size() > 201) {
    directory += "/" + std::string(200, 'd');
    ASSERT_TRUE(std::filesystem::create_directory(directory));
  }
  const std::string parent = directory;
  // The last level takes up exactly what is left, one byte of it for the slash: with 182 bytes to
  // go, that is 181 letters.
  directory = parent + "/" + std::string(directoryLength - parent.size() - 1, 'e');
  // One letter more brings the full path to 1024 bytes, the first length that must be refused.
  const std::string longer = directory + "e";
  ASSERT_TRUE(std::filesystem::create_directory(directory));
  ASSERT_TRUE(std::filesystem::create_directory(longer));

  {
    ScopedEnv tmpdir("TMPDIR", directory);
    auto path = CVFileUtilities::generateTemporaryFilename();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->size(), 1023u);
  }
  {
    ScopedEnv tmpdir("TMPDIR", longer);
    EXPECT_EQ(CVFileUtilities::generateTemporaryFilename(), std::nullopt);
    // The refusal must not leave a file behind under a shortened name.
    EXPECT_TRUE(std::filesystem::is_empty(longer));
  }
}

TEST(TemporaryFile, RemovesItsFileUnlessReleased) {
  TempDir dir;
  const std::string kept = writeIn(dir, "kept", "k");
  const std::string removed = writeIn(dir, "removed", "r");
  std::string released;
  {
    CVTemporaryFile a(kept);
    CVTemporaryFile b(removed);
    // After release() the object no longer owns the file, so its destructor leaves it alone and
    // the caller has to remove it.
    released = a.release();
    CVTemporaryFile moved = std::move(b);
    // The move passes ownership on. The file is removed once, by the new owner at the end of the
    // scope, and the emptied object removes nothing.
    EXPECT_FALSE(b);
  }
  EXPECT_EQ(released, kept);
  EXPECT_TRUE(exists(kept));
  EXPECT_FALSE(exists(removed));
}

TEST(AnonymousTemporaryFile, ReadsBackWhatWasWrittenAndLeavesNoName) {
  TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.path().string());
  CVFileHandle file = CVFileUtilities::openAnonymousTemporaryFile();
  ASSERT_TRUE(file);
  std::fputs("header\n", file.get());
  EXPECT_EQ(testsupport::contentsOf(file.get()), "header\n");
  // Checked while the file is still open: it has no directory entry even now, so nothing is left
  // to clean up if the process dies.
  EXPECT_TRUE(entriesOf(dir).empty());
}

// Bytes whose pattern shifts along the way. With i * 7 alone the content would repeat every 256
// bytes and each 16 KiB block would look the same. The i / 251 term makes byte 256 a 1 instead of
// a 0, and byte 16384 a 65, so a lost, doubled or swapped block changes the result.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  }
  return bytes;
}

struct SpoolCase {
  const char* name;
  std::size_t size;
  // The sizes of the writes the output should see, in order.
  std::vector<std::size_t> writes;
};

class SpoolBlocks : public ::testing::TestWithParam<SpoolCase> {};

TEST_P(SpoolBlocks, CopiesEverythingIn16KiBBlocks) {
  const auto& c = GetParam();
  const std::string input = patterned(c.size);
  // Input comes in pieces of at most 5000 bytes, while the writes must be 16384 long. A copy that
  // passed on each short read as it came would fail.
  std::FILE* in = testsupport::openChunkedReader(input, 5000);
  std::vector<std::size_t> writes;
  std::string copied;
  std::FILE* out = testsupport::openRecordingWriter(writes, copied);
  EXPECT_TRUE(spoolToFile(in, out));
  std::fclose(in);
  std::fclose(out);
  EXPECT_EQ(writes, c.writes);
  // Compared inside EXPECT_TRUE so that a failure does not print both texts, which can be 40000
  // bytes each.
  EXPECT_TRUE(copied == input);
}

// Empty input must cause no write at all, and an exact block must not be followed by an empty one.
// 40000 bytes are two full blocks, 32768 bytes, and a rest of 7232.
INSTANTIATE_TEST_SUITE_P(Table, SpoolBlocks,
                         ::testing::Values(SpoolCase{"empty", 0, {}}, SpoolCase{"oneByte", 1, {1}},
                                           SpoolCase{"exactBlock", 16384, {16384}},
                                           SpoolCase{"fortyThousand", 40000, {16384, 16384, 7232}}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(SpoolToFile, ReadErrorIsAFailureNotTheEnd) {
  const std::string input = patterned(40000);
  // The reader fails after 20000 bytes, in the middle of the second block: 16384 bytes fill the
  // first, and the other 3616 must still be written although the result is false.
  std::FILE* in = testsupport::openChunkedReader(input, 4096, 20000);
  std::vector<std::size_t> writes;
  std::string copied;
  std::FILE* out = testsupport::openRecordingWriter(writes, copied);
  EXPECT_FALSE(spoolToFile(in, out));
  std::fclose(in);
  std::fclose(out);
  // What was read before the error has still been passed on.
  EXPECT_EQ(copied.size(), 20000u);
}

TEST(SpoolToFile, UnreadableInputIsAFailure) {
  TempDir dir;
  std::FILE* in =
      std::fopen(dir.path().string().c_str(), "rb");  // reading a directory fails with EISDIR
  // Opening a directory for reading succeeds on Linux; only the first read fails. The error
  // therefore has to be noticed by the copy itself.
  ASSERT_NE(in, nullptr);
  std::FILE* out = std::tmpfile();
  EXPECT_FALSE(spoolToFile(in, out));
  std::fclose(in);
  std::fclose(out);
}

TEST(SpoolToFile, ShortWriteIsAFailure) {
  const std::string input = patterned(40000);
  std::FILE* in = testsupport::openChunkedReader(input, 4096);
  std::FILE* out = std::fopen("/dev/full", "wb");
  ASSERT_NE(out, nullptr);
  // Without a buffer each write reaches /dev/full at once and fails there. With one, the failure
  // could stay hidden until a later flush.
  std::setvbuf(out, nullptr, _IONBF, 0);
  EXPECT_FALSE(spoolToFile(in, out));
  std::fclose(in);
  std::fclose(out);
}

// Points standard error at one end of a packet socket, so that every write() is one message.
class StderrCapture {
 public:
  StderrCapture() {
    // A packet socket keeps message boundaries, which a pipe would not, so a line sent in two
    // writes would arrive as two messages. Nothing is read until messages() is called, so all the
    // logged text has to fit in the socket's buffer or the write blocks this thread.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, _fds) == 0) {
      _saved = ::dup(STDERR_FILENO);
      ::dup2(_fds[1], STDERR_FILENO);
    }
  }
  ~StderrCapture() {
    restore();
    ::close(_fds[0]);
  }
  // Can be called repeatedly: messages() and the destructor both use it, and a second call finds
  // _saved at -1 and does nothing. It also closes the writing end, so that the reader can come to
  // an end.
  void restore() {
    if (_saved >= 0) {
      ::dup2(_saved, STDERR_FILENO);
      ::close(_saved);
      ::close(_fds[1]);
      _saved = -1;
    }
  }
  std::vector<std::string> messages() {
    // Standard error is put back first, so that later output, such as failure messages of the
    // test, goes to the real one.
    restore();
    std::vector<std::string> result;
    // A packet longer than the buffer would be cut by recv without an error. The longest line in
    // these tests is 8008 bytes.
    char buffer[65536];
    ssize_t n = 0;
    // The messages are already queued, so there is nothing to wait for. The loop ends on 0 once
    // the writing end is closed, or on an error if nothing is there.
    while ((n = ::recv(_fds[0], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      result.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return result;
  }

 private:
  int _fds[2] = {-1, -1};
  int _saved = -1;
};

TEST(WriteLog, WritesOneLineInOneWrite) {
  StderrCapture capture;
  WriteLog("DEBUG: %@: %@", "a", "b");
  WriteLog("INFO: Found %lu records for user %@", 0UL, std::string("alice"));
  WriteLog("ERROR: %@", std::nullopt);
  // A value with line breaks stays inside its line: CUPS must not read "STATE:" or "PPD:" lines.
  WriteLog("INFO: Found %lu records for user %@", 1UL,
           std::string("jdoe\nSTATE: +offline-report\r\nPPD: DefaultDuplex=DuplexTumble"));
  // A missing value prints as (null). Line breaks inside a value come out as a backslash and a
  // letter, so the last call is still a single message with one real newline at its end.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "DEBUG: a: b\n", "INFO: Found 0 records for user alice\n", "ERROR: (null)\n",
                "INFO: Found 1 records for user jdoe\\nSTATE: +offline-report\\r\\nPPD: "
                "DefaultDuplex=DuplexTumble\n"}));
}

TEST(WriteLog, LongLineStaysOneWrite) {
  StderrCapture capture;
  const std::string text(8000, 'w');
  WriteLog("DEBUG: %@", text);
  auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 1u);
  // Seven bytes for "DEBUG: ", the text, and one for the newline.
  EXPECT_EQ(messages[0].size(), 7u + 8000u + 1u);
}

struct FormatCase {
  const char* name;
  std::string format;
  std::vector<CVFormatArgument> arguments;
  std::string expected;
};

class Format : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Format, FillsThePlaceholders) {
  const auto& c = GetParam();
  EXPECT_EQ(CVFormatString(c.format, c.arguments), c.expected);
}

// Placeholders take the arguments in order, and one without an argument gives (null). "%%", an
// unknown "%x" and a lone "%" at the end take no argument: in "%x %@" the "y" goes to the second.
// Negative zero keeps its sign, and a boolean prints as a number.
INSTANTIATE_TEST_SUITE_P(
    Table, Format,
    ::testing::Values(
        FormatCase{"valueText", "A=%@", {CVFormatArgument("x")}, "A=x"},
        FormatCase{
            "absentValue", "A=%@", {CVFormatArgument(std::optional<CVOptionValue>())}, "A=(null)"},
        FormatCase{"missingArgument", "A=%@ B=%@", {CVFormatArgument("x")}, "A=x B=(null)"},
        FormatCase{"integerOption", "N=%@", {CVFormatArgument(CVOptionValue::integer(-3))}, "N=-3"},
        FormatCase{
            "booleanOption", "B=%@", {CVFormatArgument(CVOptionValue::boolean(true))}, "B=1"},
        FormatCase{"decimal", "F=%d", {CVFormatArgument(1)}, "F=1"},
        FormatCase{"unsignedLong", "P=%lu", {CVFormatArgument(1UL)}, "P=1"},
        FormatCase{"cString", "S=%s", {CVFormatArgument("A4")}, "S=A4"},
        FormatCase{"negativeZero", "%f", {CVFormatArgument(-0.0)}, "-0.000000"},
        FormatCase{"pair",
                   "%f,%f",
                   {CVFormatArgument(297.5), CVFormatArgument(412.25)},
                   "297.500000,412.250000"},
        FormatCase{"percent", "100%% %@", {CVFormatArgument("done")}, "100% done"},
        FormatCase{"unknownKept", "%x %@", {CVFormatArgument("y")}, "%x y"},
        FormatCase{"trailingPercent", "end%", {}, "end%"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace

// copyToEnd: the same bytes and result as spoolToFile, whichever way the kernel could move them.
enum class End { File, Pipe, Stream };

struct KernelCopyCase {
  const char* name;
  End input;
  End output;
};

class CopyToEnd : public ::testing::TestWithParam<KernelCopyCase> {};

TEST_P(CopyToEnd, CopiesTheRestAfterWhatIsAlreadyBuffered) {
  const auto& c = GetParam();
  TempDir dir;
  // More than the output's buffer and a pipe's usual 64 KiB hold, so one round is not enough and
  // the pipe cases need a thread at the other end.
  const std::string input = patterned(300000);
  const std::size_t alreadyRead = c.input == End::File ? 1000 : 0;
  const std::string header = "header before the body\n";

  std::thread feeder;
  std::FILE* in = nullptr;
  if (c.input == End::File) {
    in = std::fopen(writeIn(dir, "in", input).c_str(), "rb");
    ASSERT_NE(in, nullptr);
    // The stream has read ahead; the copy must start where the stream stands.
    std::string prefix(alreadyRead, '\0');
    ASSERT_EQ(std::fread(prefix.data(), 1, prefix.size(), in), prefix.size());
  } else if (c.input == End::Pipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    in = ::fdopen(fds[0], "rb");
    // The descriptor is captured by value because fds ends with this branch. The input is captured
    // by reference, which holds because the thread is joined before the test returns. Closing the
    // descriptor at the end is what gives the copy its end of file.
    feeder = std::thread([&input, fd = fds[1]] {
      std::size_t at = 0;
      while (at < input.size()) {
        const ssize_t n =
            ::write(fd, input.data() + at, std::min<std::size_t>(7000, input.size() - at));
        if (n <= 0) {
          break;
        }
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  } else {
    in = testsupport::openChunkedReader(input, 5000);
  }

  std::string copied;
  std::vector<std::size_t> writes;
  std::thread drainer;
  std::FILE* out = nullptr;
  const std::string outPath = dir.path().string() + "/out";
  if (c.output == End::File) {
    out = std::fopen(outPath.c_str(), "wb");
  } else if (c.output == End::Pipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    out = ::fdopen(fds[1], "wb");
    // This thread appends to the same string the test compares, so the string may be read only
    // after the join.
    drainer = std::thread([&copied, fd = fds[0]] {
      char buffer[4096];
      ssize_t n = 0;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        copied.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  } else {
    out = testsupport::openRecordingWriter(writes, copied);
  }
  ASSERT_NE(out, nullptr);
  // The recording writer keeps its own buffering, since its write sizes are checked below.
  if (c.output != End::Stream) {
    std::setvbuf(out, nullptr, _IOFBF, 65536);
  }
  // With a 64 KiB buffer the header is still in memory when the copy begins. It has to go out
  // before any bytes are moved past the stream, or it would land behind the body.
  std::fputs(header.c_str(), out);

  EXPECT_TRUE(copyToEnd(in, out));
  // The stream must still be usable after the copy and stand at its end, otherwise the trailer
  // would overwrite part of the body or get lost.
  std::fputs("trailer", out);
  // Closing comes before the joins: the drainer sees the end only when the writing end is closed,
  // so joining it first would wait for ever.
  EXPECT_EQ(std::fclose(out), 0);
  std::fclose(in);
  if (feeder.joinable()) {
    feeder.join();
  }
  if (drainer.joinable()) {
    drainer.join();
  }
  if (c.output == End::File) {
    copied = testsupport::readFile(outPath);
  }
  // For file input that is 23 + 299000 + 7 = 299030 bytes, because the first 1000 were already
  // taken from the stream. The other inputs give 300030.
  EXPECT_TRUE(copied == header + input.substr(alreadyRead) + "trailer") << copied.size();
  if (c.input == End::Stream && c.output == End::Stream) {
    // Without descriptors it is spoolToFile, block for block.
    EXPECT_EQ(writes.front(), header.size());
    EXPECT_EQ(writes.at(1), 16384u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CopyToEnd,
                         ::testing::Values(KernelCopyCase{"fileToFile", End::File, End::File},
                                           KernelCopyCase{"fileToPipe", End::File, End::Pipe},
                                           KernelCopyCase{"fileToStream", End::File, End::Stream},
                                           KernelCopyCase{"pipeToFile", End::Pipe, End::File},
                                           KernelCopyCase{"pipeToPipe", End::Pipe, End::Pipe},
                                           KernelCopyCase{"streamToFile", End::Stream, End::File},
                                           KernelCopyCase{"streamToStream", End::Stream,
                                                          End::Stream}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(CopyToEnd, AFullDeviceOrAReaderThatIsGoneIsAFailure) {
  TempDir dir;
  const std::string inPath = writeIn(dir, "in", patterned(40000));
  // By default, writing to a pipe without a reader kills the process. With the signal ignored the
  // write fails with EPIPE and the copy can report it.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  for (std::FILE* out : {std::fopen("/dev/full", "wb"), ::fdopen(fds[1], "wb")}) {
    ASSERT_NE(out, nullptr);
    std::FILE* in = std::fopen(inPath.c_str(), "rb");
    // The failure must come from the copy itself and not wait for fclose, whose result is not
    // looked at here.
    EXPECT_FALSE(copyToEnd(in, out));
    std::fclose(in);
    std::fclose(out);
  }
  std::signal(SIGPIPE, SIG_DFL);
}

TEST(CopyToEnd, AFileThatReportsNoSizeIsStillRead) {
  // Kernel pseudo-files have size 0 and only show their contents to read().
  TempDir dir;
  std::FILE* in = std::fopen("/proc/self/status", "rb");
  ASSERT_NE(in, nullptr);
  const std::string outPath = dir.path().string() + "/out";
  std::FILE* out = std::fopen(outPath.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  // A copy that trusted the reported size would stop at once and leave an empty file.
  EXPECT_TRUE(copyToEnd(in, out));
  std::fclose(in);
  std::fclose(out);
  EXPECT_EQ(testsupport::readFile(outPath).rfind("Name:", 0), 0u);
}
