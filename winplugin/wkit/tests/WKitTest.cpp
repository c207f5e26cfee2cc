// The framework's parts on Linux: heap, settings, text, paths, store, log, registry, system.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ScopedEnv.h"
#include "TempDir.h"
#include "wkit/BackingStore.h"
#include "wkit/FileLogger.h"
#include "wkit/Path.h"
#include "wkit/RefCount.h"
#include "wkit/Registry.h"
#include "wkit/Sdk.h"
#include "wkit/Settings.h"
#include "wkit/Subfilter.h"
#include "wkit/System.h"
#include "wkit/Text.h"

namespace fs = std::filesystem;
using namespace WKit;
using test_support::TempDir;

namespace {

// Exercises the framework against real files, environment variables and process limits, with file
// tests working in temporary folders. Small helper types report through pointers to variables in
// the test: some count destructions, another records the bytes a stream receives. Several tests
// change state shared by the whole process, such as TMPDIR or the file size limit, so tests must
// not run side by side in one process.
struct Tracked : RefCount {
  explicit Tracked(int* destroyed) : destroyed_(destroyed) {}
  ~Tracked() override { ++*destroyed_; }
  int* destroyed_;
};

// Both bases share one count, as the plug-in's subfilter has them.
struct Left : virtual RefCount {};
struct Right : virtual RefCount {};
// Virtual inheritance leaves one RefCount inside the object, reached through Left and Right alike.
struct Both : Left, Right {
  explicit Both(int* destroyed) : destroyed_(destroyed) {}
  ~Both() override { ++*destroyed_; }
  int* destroyed_;
};

// A missing file reads as empty text, so comparing with non-empty contents fails as it should.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(RefCountTest, LastReleaseDestroysAndFreesFrameworkMemory) {
  // Other objects may be alive already, so the test compares with this count rather than with 0.
  std::size_t before = liveAllocations();
  int destroyed = 0;
  {
    Ref<Tracked> a = makeRef<Tracked>(&destroyed);
    EXPECT_EQ(liveAllocations(), before + 1);
    Ref<Tracked> b = a;
    EXPECT_EQ(a->refCount(), 2);
    // Dropping one of two references must lower the count without destroying the object.
    a.reset();
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(b->refCount(), 1);
  }
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(liveAllocations(), before);
}

TEST(RefCountTest, ReferencesThroughEitherBaseShareOneCount) {
  int destroyed = 0;
  Ref<Both> both = makeRef<Both>(&destroyed);
  Ref<Left> left = both;
  // The same object is now held through three pointer types, one count in all.
  Ref<Right> right = both.as<Right>();
  both.reset();
  left.reset();
  EXPECT_EQ(destroyed, 0);
  // With two counts, dropping both and left would have destroyed the object or left a wrong number
  // here.
  EXPECT_EQ(right->refCount(), 1);
  right.reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(SettingValueTest, Equality) {
  // Equality is strict: case and trailing spaces count, the number 2 differs from the text "2",
  // and a value never set differs from empty text. Narrow input is decoded as UTF-8 before it is
  // compared.
  struct Case {
    SettingValue a, b;
    bool equal;
  } cases[] = {
      {L"True", L"True", true},
      {L"True", L"true", false},
      {L"True", L"True ", false},
      {2, 2, true},
      {2, L"2", false},
      {2, 3, false},
      {SettingValue(), SettingValue(), true},
      {SettingValue(), L"", false},
      {SettingValue::fromNarrow("caf\xc3\xa9"), L"caf\u00e9", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.narrow() << " vs " << c.b.narrow();
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
}

TEST(SettingsTest, GetKeepsTheDefaultWhenAbsent) {
  Settings s;
  // Holds the caller's default, which a failed get must leave alone.
  SettingValue v(L"False");
  EXPECT_FALSE(s.get("NvpUpload", v));
  EXPECT_EQ(v, SettingValue(L"False"));
  s.set("NvpUpload", L"True");
  EXPECT_TRUE(s.get("NvpUpload", v));
  EXPECT_EQ(v, SettingValue(L"True"));
  EXPECT_TRUE(s.value("other").isNone());
  s.set("weavekit.pdfpjl.enable", 2);
  // A number can be read as text in either width.
  EXPECT_EQ(s.value("weavekit.pdfpjl.enable").narrow(), "2");
  EXPECT_EQ(s.value("weavekit.pdfpjl.enable").wide(), L"2");
}

TEST(TextTest, WideAndNarrow) {
  // Characters of one, two and four UTF-8 bytes, the last one outside the 16-bit range.
  EXPECT_EQ(toWide("a\xc3\xa9\xf0\x9f\x96\xa8"), std::wstring(L"a\u00e9\U0001F5A8"));
  EXPECT_EQ(toNarrow(L"a\u00e9\U0001F5A8"), "a\xc3\xa9\xf0\x9f\x96\xa8");
  // One bad byte empties the whole result, including the good text before it.
  EXPECT_EQ(toWide("bad \xff"), L"");
}

TEST(TextTest, SplitDropsEmptyParts) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split("job\x1e"
                  "ignore",
                  '\x1e'),
            (V{"job", "ignore"}));
  EXPECT_EQ(split("job", '\x1e'), (V{"job"}));
  EXPECT_EQ(split("\x1e\x1e", '\x1e'), V{});
  // The literal is broken before b because b is a hex digit and would otherwise become part of the
  // escape.
  EXPECT_EQ(split("a\x1e\x1e"
                  "b\x1e",
                  '\x1e'),
            (V{"a", "b"}));
  EXPECT_EQ(split("", '\x1e'), V{});
}

TEST(TextTest, ExpandEnvironmentStrings) {
  test_support::ScopedEnv a("WKIT_T_A", "/srv/a");
  test_support::ScopedEnv empty("WKIT_T_EMPTY", "");
  test_support::ScopedEnv unset("WKIT_T_UNSET", nullptr);
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"%WKIT_T_A%\\jobs", L"/srv/a\\jobs"},
      {L"x%WKIT_T_A%%WKIT_T_A%", L"x/srv/a/srv/a"},
      {L"%WKIT_T_UNSET%/x", L"%WKIT_T_UNSET%/x"},
      {L"%WKIT_T_UNSET%WKIT_T_A%", L"%WKIT_T_UNSET/srv/a"},
      {L"100%", L"100%"},
      {L"%WKIT_T_EMPTY%z", L"z"},
      {L"", L""},
  };
  for (const Case& c : cases) {
    std::size_t needed = expandEnvironmentStrings(c.in, nullptr, 0);
    ASSERT_EQ(needed, std::wcslen(c.out) + 1) << toNarrow(c.in);
    std::wstring out(needed, L'#');
    ASSERT_EQ(expandEnvironmentStrings(c.in, out.data(), needed), needed);
    EXPECT_EQ(out.c_str(), std::wstring(c.out));
  }
  wchar_t small[3] = {L'#', L'#', L'#'};
  EXPECT_EQ(expandEnvironmentStrings(L"%WKIT_T_A%", small, 3), 7u);
  EXPECT_EQ(small[0], L'#');
  EXPECT_EQ(expandEnvironmentStrings(nullptr, nullptr, 0), 0u);
}

TEST(PathTest, Components) {
  Path p(L"/a/b/job.1.pdf");
  EXPECT_EQ(p.parent().wide(), L"/a/b");
  // Only the last dot separates the extension.
  EXPECT_EQ(p.stem(), L"job.1");
  EXPECT_EQ(p.extension(), L".pdf");
  EXPECT_EQ(p.fileName(), L"job.1.pdf");
  EXPECT_EQ(Path(L"/a").join(L"b.txt").wide(), L"/a/b.txt");
  EXPECT_EQ(Path(L"/a/noext").extension(), L"");
  EXPECT_TRUE(Path().empty());
}

TEST(PathTest, FolderOperationsAndWildcardListing) {
  TempDir dir;
  // Neither level exists yet, so createFolder must make both.
  Path folder = Path(dir.path()).join(L"x").join(L"y");
  EXPECT_FALSE(folder.exists());
  ASSERT_TRUE(folder.createFolder());
  // Creating an existing folder counts as success.
  ASSERT_TRUE(folder.createFolder());
  struct stat st {};
  ASSERT_EQ(::stat(folder.native().c_str(), &st), 0);
  // The owner alone may enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {"b.txt", "a.txt", "c.log", "a.txt.bak", ".h.txt"})
    std::ofstream(folder.native() / name) << "x";
  std::vector<Path> txt = folder.list(L"*.txt");
  // "a.txt.bak" does not match because the pattern covers the whole name, and ".h.txt" is left out
  // as a hidden file.
  ASSERT_EQ(txt.size(), 2u);
  // Sorted by name, although b.txt was created first.
  EXPECT_EQ(txt[0].fileName(), L"a.txt");
  EXPECT_EQ(txt[1].fileName(), L"b.txt");
  EXPECT_TRUE(Path(dir.path() / "missing").list(L"*").empty());

  Path log = folder.join(L"c.log");
  // Access time first, then modification time, which is the one read back.
  struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimes(log.native().c_str(), times), 0);
  EXPECT_EQ(log.lastWriteTime(), 1000000000);
  EXPECT_TRUE(log.remove());
  EXPECT_TRUE(log.remove());  // already gone
  EXPECT_FALSE(log.exists());
  // A missing file has no time at all, rather than time 0.
  EXPECT_FALSE(log.lastWriteTime());
}

TEST(BackingStoreTest, WriteSaveLoad) {
  TempDir dir;
  Ref<BackingStore> store = makeRef<BackingStore>();
  EXPECT_EQ(store->write("abc", 3), 3u);
  // A zero byte is data like any other, so lengths are passed explicitly here and below.
  EXPECT_EQ(store->write("\0d", 2), 2u);
  EXPECT_EQ(store->size(), 5u);
  char out[8] = {};
  // Eight bytes are asked for from offset 1, but only four of the five remain.
  EXPECT_EQ(store->read(1, out, 8), 4u);
  EXPECT_EQ(std::string(out, 4), std::string("bc\0d", 4));

  Path file = Path(dir.path()).join(L"s.bin");
  ASSERT_TRUE(store->save(file));
  EXPECT_EQ(readFile(file.native()), std::string("abc\0d", 5));
  EXPECT_FALSE(FileWriter::write(*store, file)) << "the file writer makes new files only";
  Ref<BackingStore> loaded = makeRef<BackingStore>();
  ASSERT_TRUE(loaded->load(file));
  EXPECT_EQ(loaded->size(), 5u);
  EXPECT_FALSE(loaded->load(Path(dir.path()).join(L"none")));
  // A failed load also drops the five bytes loaded before.
  EXPECT_EQ(loaded->size(), 0u);
}

// Writes of every size land in order, across the store's block edges, and read, save and load
// give back exactly the bytes written.
TEST(BackingStoreTest, WithoutATemporaryFolderTheStoreStaysInMemory) {
  TempDir dir;
  test_support::ScopedEnv tmpdir("TMPDIR", (dir.path() / "missing").string());
  Ref<BackingStore> store = makeRef<BackingStore>(10);
  std::string bytes(100, 'm');
  EXPECT_EQ(store->write(bytes.data(), bytes.size()), bytes.size());
  EXPECT_TRUE(store->contents() == bytes);
}

TEST(BackingStoreTest, WritesOfAnySizeKeepEveryByteInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, int>> writes;  // {size, how many times}
    std::size_t spillAfter = BackingStore::kDefaultSpillAfter;
  };
  // Sizes lie one byte either side of powers of two, and the last number in a case is its spill
  // threshold. With 100000, the first 77822 bytes stay below it and the next write of 65537
  // crosses it.
  const std::vector<Case> cases = {
      {"one byte at a time", {{1, 20000}}},
      {"pieces that straddle block edges", {{4095, 3}, {4097, 5}, {1, 1}, {65537, 70}}},
      {"a writer's chunks past the large blocks", {{65536, 150}}},
      {"one write larger than any block, then small ones", {{5 * 1024 * 1024 + 3, 1}, {7, 1000}}},
      {"spilled, one byte at a time across the threshold", {{1, 20000}}, 5000},
      {"spilled, writes that straddle the threshold", {{4095, 3}, {65537, 70}}, 100000},
      {"spilled from the first byte", {{4097, 5}, {1, 3}}, 0},
      {"spilled, small writes gathered between larger ones",
       {{1000, 3000}, {3 * 1024 * 1024 + 1, 1}, {5, 10}, {1024 * 1024, 2}, {7, 1}},
       0},
  };
  TempDir dir;
  // Not reset between cases, so each gets different bytes, yet every run of the test gets the same
  // ones.
  std::size_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected;
    Ref<BackingStore> store = makeRef<BackingStore>(c.spillAfter);
    for (auto [size, times] : c.writes) {
      for (int n = 0; n < times; ++n) {
        std::string piece(size, '\0');
        // Takes the top byte of a multiplying generator that wraps on overflow. Such bytes show a
        // lost, repeated or swapped block, which a constant fill would hide.
        for (char& b : piece)
          b = static_cast<char>((seed = seed * 6364136223846793005u + 1442695040888963407u) >> 56);
        ASSERT_EQ(store->write(piece.data(), piece.size()), piece.size());
        expected += piece;
      }
    }
    ASSERT_EQ(store->size(), expected.size());
    // Compared as a bool so that a failure does not print megabytes of data.
    EXPECT_TRUE(store->contents() == expected);
    // Starts at the beginning, on both sides of byte 4096, in the middle and three bytes before
    // the end, where the read must return 3.
    for (std::size_t offset : {std::size_t{0}, std::size_t{4095}, std::size_t{4096},
                               expected.size() / 2, expected.size() - 3}) {
      std::string out(10000, 'x');
      std::size_t n = store->read(offset, out.data(), out.size());
      ASSERT_EQ(n, std::min(out.size(), expected.size() - offset)) << "offset " << offset;
      EXPECT_TRUE(out.compare(0, n, expected, offset, n) == 0) << "offset " << offset;
    }
    // Reading at the very end gives 0 bytes, so seed, lent as the target, stays unchanged.
    EXPECT_EQ(store->read(expected.size(), &seed, 1), 0u);

    Path file = Path(dir.path()).join(L"big.bin");
    // From the second case on the file already exists, so this also shows that save replaces it.
    ASSERT_TRUE(store->save(file));
    EXPECT_TRUE(readFile(file.native()) == expected);
    Ref<BackingStore> loaded = makeRef<BackingStore>(c.spillAfter);
    ASSERT_TRUE(loaded->load(file));
    EXPECT_TRUE(loaded->contents() == expected);

    // A spilled store hands its own file over: what the store gets afterwards must not reach it.
    Path moved = Path(dir.path()).join(L"moved.bin");
    // Removes the file left by the previous case, so the first move meets a free name and the
    // second an existing one.
    moved.remove();
    ASSERT_TRUE(store->moveTo(moved));
    // After the move the store is empty and can be used again.
    EXPECT_EQ(store->size(), 0u);
    ASSERT_EQ(store->write("later", 5), 5u);
    EXPECT_TRUE(store->contents() == "later");
    EXPECT_TRUE(readFile(moved.native()) == expected);
    ASSERT_TRUE(loaded->moveTo(moved)) << "an existing file is replaced";
    ASSERT_EQ(loaded->write("later", 5), 5u);
    // Writing to the store after the move must leave the moved file as it was.
    EXPECT_TRUE(readFile(moved.native()) == expected);
  }
}

// Bytes the store took but its file then refused are lost: such a store must not be saved as if
// whole, however late the refusal comes.
TEST(BackingStoreTest, AStoreWhoseFileRefusedBytesCannotBeSaved) {
  // Small pieces, so that the last ones wait in the store for the file.
  constexpr std::size_t kPiece = 4000;
  // 786 pieces of 4000 bytes make 3144000 bytes in all, well above the first limit and 100 above
  // the second.
  constexpr std::size_t kPieces = 786;
  struct Case {
    const char* name;
    std::size_t limit;  // the largest file this process may write
    bool refusedByAWrite;
  } cases[] = {
      {"refused while writing", 1024 * 1024, true},
      {"refused only by the last bytes, when saving", kPieces * kPiece - 100, false},
  };
  TempDir dir;
  const std::string piece(kPiece, 'p');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A threshold of 0 sends the data to the file from the first byte, where the limit applies.
    Ref<BackingStore> store = makeRef<BackingStore>(0);
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct sigaction ignore = {};
    struct sigaction saved = {};
    // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error the store
    // can see.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved);
    struct rlimit limited = before;
    // Only the soft limit is lowered, so it can be raised again without special rights.
    limited.rlim_cur = c.limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::size_t taken = 0;
    for (std::size_t i = 0; i < kPieces; ++i)
      taken += store->write(piece.data(), piece.size());
    Path moved = Path(dir.path()).join(L"moved.bin");
    // Must run while the limit holds, as the second case is refused only here. The result is
    // checked after the limit and signal handler are restored.
    const bool movedOk = store->moveTo(moved);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::sigaction(SIGXFSZ, &saved, nullptr);

    EXPECT_FALSE(movedOk);
    // The limit is gone by now, so this fails only because the store remembers the loss.
    EXPECT_FALSE(store->save(Path(dir.path()).join(L"saved.bin")));
    EXPECT_EQ(store->write("more", 4), 0u) << "a store that lost bytes takes no more";
    // A refused move leaves no partial file behind.
    EXPECT_FALSE(moved.exists());
    // In the first case some write reports fewer bytes than it was given; in the second each
    // reports full success.
    EXPECT_EQ(taken < kPieces * kPiece, c.refusedByAWrite);
  }
}

TEST(FileLoggerTest, WritesOnlyWhenEnabledAndAppends) {
  TempDir dir;
  Path file = Path(dir.path()).join(L"x.log");
  {
    // The block ends this logger's life before a second one opens the same file.
    Ref<Services::FileLogger> logger = makeRef<Services::FileLogger>(file, 1);
    // Written before enable, so it is dropped and not kept for later.
    logger->write(1, "early\n");
    logger->enable();
    logger->write(1, "first\n");
  }
  {
    Ref<Services::FileLogger> logger = makeRef<Services::FileLogger>(file, 1);
    logger->enable();
    logger->write(1, "second\n");
  }
  std::string text = readFile(file.native());
  EXPECT_EQ(text.find("early"), std::string::npos);
  // The level stands in brackets before the message.
  ASSERT_NE(text.find("[1] first\n"), std::string::npos);
  EXPECT_GT(text.find("[1] second\n"), text.find("first"));
}

class RegistryTest : public ::testing::Test {
 protected:
  TempDir dir_;
  test_support::ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path().string()};
};

TEST_F(RegistryTest, TreeOfFoldersAndValueFiles) {
  const std::wstring key = L"SOFTWARE\\Corvana\\VELTRA\\Nubis";
  EXPECT_FALSE(Registry::keyExists(key));
  ASSERT_TRUE(Registry::writeString(key, L"server", L"host:444"));
  EXPECT_TRUE(Registry::keyExists(key));
  // Writing a value creates the keys above it as well.
  EXPECT_TRUE(Registry::keyExists(L"SOFTWARE\\Corvana"));
  EXPECT_EQ(Registry::readString(key, L"server"), L"host:444");
  // A missing value gives no result, which differs from empty text.
  EXPECT_FALSE(Registry::readString(key, L"token"));

  // Each part of the key is a folder and each value a file inside it.
  fs::path folder = dir_.path() / "wkit/registry/HKCU/SOFTWARE/Corvana/VELTRA/Nubis";
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "server").c_str(), &st), 0);
  // Values are readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file holds the bare text, with no newline added.
  EXPECT_EQ(readFile(folder / "server"), "host:444");

  ASSERT_TRUE(Registry::writeString(key + L"\\Sub", L"v", L"1"));
  // Deleting a key takes its subkeys along but leaves its parents.
  EXPECT_TRUE(Registry::deleteKey(key));
  EXPECT_FALSE(Registry::keyExists(key));
  EXPECT_FALSE(Registry::keyExists(key + L"\\Sub"));
  EXPECT_TRUE(Registry::keyExists(L"SOFTWARE\\Corvana\\VELTRA"));
}

TEST_F(RegistryTest, PathsThatNameNoKey) {
  // A file beside the tree that a crafted key path would reach.
  fs::path outside = dir_.path() / "wkit/registry/victim";
  fs::create_directories(outside);
  std::ofstream(outside / "token") << "x";
  // A exists, so the paths below that start with it are refused for their form and not because it
  // is missing.
  ASSERT_TRUE(Registry::writeString(L"A", L"v", L"1"));
  // Empty parts, dot parts, slashes and an embedded zero are all refused. The last entry gives its
  // length, since without it the text would end at the zero and become the valid key A.
  const std::wstring bad[] = {
      L"",
      L"A\\",
      L"\\A",
      L"A\\\\B",
      L".",
      L"A\\.",
      L"..\\victim",
      L"A\\..\\..",
      L"A/B",
      L"..",
      std::wstring(L"A\0B", 3),
  };
  // All four operations must refuse each path, since one that accepted it could reach outside the
  // tree.
  for (const std::wstring& key : bad) {
    SCOPED_TRACE(toNarrow(key));
    EXPECT_FALSE(Registry::keyExists(key));
    EXPECT_FALSE(Registry::readString(key, L"token"));
    EXPECT_FALSE(Registry::writeString(key, L"v", L"1"));
    EXPECT_FALSE(Registry::deleteKey(key));
  }
  // Value names become file names, so they are held to the same rule as keys.
  EXPECT_FALSE(Registry::readString(L"A", L".."));
  EXPECT_FALSE(Registry::readString(L"A", L"../A/v"));
  EXPECT_TRUE(fs::exists(outside / "token"));
  EXPECT_EQ(Registry::readString(L"A", L"v"), L"1");
}

namespace {
// Puts its tag before each write in a log shared by several streams, which shows both order and
// grouping. Overriding one write hides the base's string version, so the using line brings it
// back.
struct Recorder : OutputStream {
  Recorder(std::string* log, char tag) : log_(log), tag_(tag) {}
  std::size_t write(const void* bytes, std::size_t length) override {
    *log_ += tag_;
    log_->append(static_cast<const char*>(bytes), length);
    return length;
  }
  using OutputStream::write;
  std::string* log_;
  char tag_;
};
}  // namespace

TEST(MulticastTest, RepeatsEveryWriteInTheOrderAdded) {
  std::string log;
  Ref<Sdk::MulticastSpoolerOStream> multi = makeRef<Sdk::MulticastSpoolerOStream>();
  multi->addDestination(makeRef<Recorder>(&log, 'B'));
  multi->addDestination(makeRef<Recorder>(&log, 'A'));
  // The string form reaches the destinations as a single write, and the return value is the length
  // written once, not the sum over both.
  EXPECT_EQ(multi->write(std::string("12")), 2u);
  EXPECT_EQ(multi->write("3", 1), 1u);
  // Each write goes to B and then A before the next begins.
  EXPECT_EQ(log, "B12A12B3A3");
}

TEST(DriverDataTest, KeysAllAndByGroup) {
  Sdk::DriverData::definePrinter(L"P1", {"a", "b", "c"}, {{"devicesettings", {"b"}}});
  EXPECT_FALSE(Sdk::DriverData::forPrinter(L"none"));
  Ref<Sdk::DriverData> data = Sdk::DriverData::forPrinter(L"P1");
  ASSERT_TRUE(data);
  data->lock();
  EXPECT_EQ(data->settingKeys(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(data->settingKeys("devicesettings"), (std::vector<std::string>{"b"}));
  // An unknown group has no keys; it does not fall back to the full list.
  EXPECT_TRUE(data->settingKeys("other").empty());
  data->unlock();
  EXPECT_NE(Sdk::newUniqueIdentifier(), Sdk::newUniqueIdentifier());
}

TEST(SystemTest, VersionFromTheOverrideOrTheKernel) {
  {
    test_support::ScopedEnv version("WKIT_WINDOWS_VERSION", "5.1.2600");
    OsVersion v = systemVersion();
    EXPECT_EQ(v.major, 5u);
    EXPECT_EQ(v.minor, 1u);
    EXPECT_EQ(v.build, 2600u);
  }
  test_support::ScopedEnv noVersion("WKIT_WINDOWS_VERSION", nullptr);
  EXPECT_GT(systemVersion().major, 0u);
  Guid a = createGuid(), b = createGuid();
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.text().size(), 36u);
}

TEST(SystemTest, ClockFixedByTheOverrideOnlyWhenItIsAWholeNumber) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> fixed;
  } cases[] = {{"1800000000", 1800000000}, {"0", 0}, {"", std::nullopt}, {"12x", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::optional<test_support::ScopedEnv> clock;
    clock.emplace("WKIT_UNIX_TIME", c.value);
    std::int64_t now = unixTime();
    clock.reset();
    if (c.fixed)
      EXPECT_EQ(now, *c.fixed);
    else
      EXPECT_GT(now, 1700000000);  // the real clock
  }
}

TEST(FilterHostTest, CreationGoesThroughTheFirstCallbackElseTheDefault) {
  Ref<FilterHost> host = makeRef<FilterHost>();
  std::vector<std::string> created;
  // The host is captured by reference; a copied Ref inside its own creator would keep the host
  // alive for ever.
  host->setCreator([&](const std::string& name, SubfilterList& list, void*) {
    created.push_back(name);
    list.push_back(makeRef<WriterFilter>(name, 1, host));
  });
  SubfilterList list;
  // The host has no subfilters, so the request goes to the creator.
  EXPECT_TRUE(host->createSubfilters("numberedsetwriter", list, nullptr));
  EXPECT_EQ(list.size(), 1u);
  // The writer in the list holds a reference to the host and is released first.
  list.clear();
  host->clear();
  EXPECT_EQ(created, std::vector<std::string>{"numberedsetwriter"});
}
