// Reading ICC profiles: hand-made bytes, profiles made by lcms, and file locations that must fail.
#include "CVICCProfile.h"
#include "TestSupport.h"
#include "icc_fixtures.h"

#include <gtest/gtest.h>

#include <lcms2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory_resource>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using testsupport::writeIn;

using namespace iccfixtures;

// Gives a view of the string's bytes, not a copy, so the string must live as long as the view is
// used.
std::span<const std::uint8_t> asBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Keeps three outcomes apart: bytes that were refused, a profile without a readable description
// (nullopt), and one whose description is an empty text.
struct Reading {
  bool created = false;
  std::string model;
  std::optional<std::string> description;
};

Reading read(const std::string& bytes) {
  CVICCProfileHandle profile(CVICCProfileCreateWithBytes(nullptr, asBytes(bytes)));
  if (!profile) {
    return {};
  }
  // The result is built before the handle releases the profile, and it holds strings of its own,
  // so it stays valid afterwards.
  return {true, CVICCProfileCopyModel(profile.get()), CVICCProfileCopyDescription(profile.get())};
}

struct ByteCase {
  const char* name;
  // A function, so that each row builds its bytes when its test runs and can patch single fields
  // of a well-formed profile.
  std::function<std::string()> bytes;
  bool created;
  std::string model;
  std::optional<std::string> description;
};

// GoogleTest picks this up to print a parameter, so that a failure shows the row's name and not
// the raw structure.
void PrintTo(const ByteCase& row, std::ostream* os) {
  *os << row.name;
}

class ICCBytes : public ::testing::TestWithParam<ByteCase> {};

TEST_P(ICCBytes, ReadAsExpected) {
  const auto& c = GetParam();
  const Reading r = read(c.bytes());
  ASSERT_EQ(r.created, c.created);
  // For refused bytes there is nothing more to compare.
  if (c.created) {
    EXPECT_EQ(r.model, c.model);
    EXPECT_EQ(r.description, c.description);
  }
}

// Overwrites the total size in the first four bytes. The rows use it to make that field agree or
// disagree with the real length.
std::string withSizeField(std::string profile, std::uint32_t size) {
  putBigEndian32(profile, 0, size);
  return profile;
}

// Offsets used in the rows: the model is at 52, the tag count at 128, and 12-byte entries of
// signature, offset and size start at 132. With one tag its data begins at 144, and the count of a
// version 2 description is at 144 + 8 = 152. The model is read as Latin-1, so byte E9 becomes the
// UTF-8 pair C3 A9, and four zero bytes are a valid model.
INSTANTIATE_TEST_SUITE_P(
    Table, ICCBytes,
    ::testing::Values(
        ByteCase{"sRGBv2",
                 [] {
                   return buildProfile("sRGB", {{kDesc, textDescription("sRGB IEC61966-2.1")}});
                 },
                 true, "sRGB", "sRGB IEC61966-2.1"},
        ByteCase{"exactly128BytesRefused",
                 [] { return withSizeField(std::string(128, '\0'), 128); },
                 false,
                 "",
                 {}},
        ByteCase{"129BytesWithoutTagsAccepted",
                 [] {
                   // One byte longer than the bare header but too short for a tag count, which
                   // would end at 132. It is still a profile, just one without tags.
                   std::string p(129, '\0');
                   p.replace(52, 4, "abcd");
                   return withSizeField(p, 129);
                 },
                 true, "abcd", std::nullopt},
        ByteCase{"sizeFieldOneLarger",
                 [] {
                   // Without tags the profile is 132 bytes and the field says 133. The next row
                   // says 131: the field must match the length exactly, so neither a cut file nor
                   // extra bytes are accepted.
                   auto p = buildProfile("sRGB", {});
                   return withSizeField(p, static_cast<std::uint32_t>(p.size() + 1));
                 },
                 false,
                 "",
                 {}},
        ByteCase{"sizeFieldOneSmaller",
                 [] {
                   auto p = buildProfile("sRGB", {});
                   return withSizeField(p, static_cast<std::uint32_t>(p.size() - 1));
                 },
                 false,
                 "",
                 {}},
        ByteCase{"tagTableOneEntryPastTheEnd",
                 [] {
                   auto p = buildProfile(
                       "sRGB",
                       {{kDesc, "0123456789a"}});  // 11 data bytes: one short of a second entry
                   // The profile is 144 + 11 = 155 bytes, while a table of two entries would end
                   // at 132 + 24 = 156. One more data byte and the table would fit.
                   putBigEndian32(p, 128, 2);
                   return p;
                 },
                 false,
                 "",
                 {}},
        ByteCase{"tagCountThatWouldWrap",
                 [] {
                   auto p = buildProfile("sRGB", {{kDesc, textDescription("x")}});
                   // In 32 bits, 12 times this count plus 132 wraps round to 120, which would seem
                   // to fit into the 158 bytes there are. The check must not be fooled by that.
                   putBigEndian32(p, 128, 0xFFFFFFFF);
                   return p;
                 },
                 false,
                 "",
                 {}},
        ByteCase{"modelOfZeroBytes", [] { return buildProfile(std::string(4, '\0'), {}); }, true,
                 std::string(4, '\0'), std::nullopt},
        ByteCase{"modelIsLatin1", [] { return buildProfile("R\xE9sz", {}); }, true, "R\xC3\xA9sz",
                 std::nullopt},
        ByteCase{"noDescriptionTag",
                 [] {
                   return buildProfile("sRGB", {{kCprt, textDescription("c")}});
                 },
                 true, "sRGB", std::nullopt},
        ByteCase{"firstOfTwoDescriptionTags",
                 [] {
                   // Tags are searched in table order, and the first match wins even when another
                   // tag stands before it.
                   return buildProfile("sRGB", {{kCprt, textDescription("copyright")},
                                                {kDesc, textDescription("first")},
                                                {kDesc, textDescription("second")}});
                 },
                 true, "sRGB", "first"},
        ByteCase{"countPastTheEnd",
                 [] {
                   auto p = buildProfile("sRGB", {{kDesc, textDescription("abc")}});
                   // The text starts at 156 and the file ends at 160, so a count of 5 would reach
                   // 161. Only the description is lost; the profile itself stays valid.
                   putBigEndian32(p, 132 + 12 + 8,
                                  5);  // four text bytes and a NUL, one more than there is
                   return p;
                 },
                 true, "sRGB", std::nullopt},
        ByteCase{"countZero",
                 [] {
                   auto p = buildProfile("sRGB", {{kDesc, textDescription("abc")}});
                   // The count includes the closing NUL, so zero is not an empty text but no
                   // readable text at all.
                   putBigEndian32(p, 132 + 12 + 8, 0);
                   return p;
                 },
                 true, "sRGB", std::nullopt},
        ByteCase{"countFieldPastTheEnd",
                 [] {
                   // The count field covers bytes 8 to 11 of the data and only ten bytes exist.
                   // The explicit length is needed because the literal contains NUL bytes.
                   return buildProfile("sRGB", {{kDesc, std::string("desc\0\0\0\0\0\0", 10)}});
                 },
                 true, "sRGB", std::nullopt},
        ByteCase{"offsetNearTheTopOfTheRange",
                 [] {
                   auto p = buildProfile("sRGB", {{kDesc, textDescription("abc")}});
                   // Adding 8 to this offset in 32 bits wraps round to 4, which lies inside the
                   // file. The range check has to hold without such a wrap.
                   putBigEndian32(p, 132 + 4, 0xFFFFFFFC);
                   return p;
                 },
                 true, "sRGB", std::nullopt},
        ByteCase{"textEndingOnTheLastByte",
                 [] {
                   auto p = buildProfile("sRGB", {{kDesc, textDescription("abc")}});
                   p.pop_back();  // the NUL goes: the count still reaches exactly the end
                   putBigEndian32(p, 0, static_cast<std::uint32_t>(p.size()));
                   // The file is now 159 bytes, and 156 + 3 ends exactly there, which is still
                   // allowed. The last counted byte is taken for the NUL and dropped, so "abc"
                   // reads as "ab".
                   putBigEndian32(p, 132 + 12 + 8, 3);
                   return p;
                 },
                 true, "sRGB", "ab"},
        ByteCase{"versionFourLocalizedLayoutGivesEmptyText",
                 [] {
                   // In this layout bytes 8 to 11 hold the number of translations, here 1. Read as
                   // a version 2 count, that is a single byte, the closing NUL, and so the text is
                   // empty. The text offset of 28 is the 16 bytes in front plus one 12-byte
                   // record.
                   std::string mluc = "mluc" + std::string(4, '\0') + bigEndian32(1) +
                                      bigEndian32(12) + "enUS" + bigEndian32(8) + bigEndian32(28) +
                                      std::string("\0s\0R\0G\0B", 8);
                   return buildProfile("sRGB", {{kDesc, mluc}});
                 },
                 true, "sRGB", ""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ICCProfile, BytesAboveASCIINeverEqualAnASCIIText) {
  // The literal is split because the digit 2 would otherwise be read as part of the hexadecimal
  // escape.
  const Reading r = read(buildProfile("sRGB", {{kDesc, textDescription("sRGB IEC61966\xAD"
                                                                       "2.1")}}));
  ASSERT_TRUE(r.description);
  // The byte AD is a soft hyphen in Latin-1. It must neither turn into a plain hyphen nor vanish,
  // as either could make the text equal to a well-known name. It becomes the replacement
  // character, EF BF BD in UTF-8.
  EXPECT_NE(*r.description, "sRGB IEC61966-2.1");
  EXPECT_NE(*r.description, "sRGB IEC619662.1");
  EXPECT_EQ(*r.description,
            "sRGB IEC61966\xEF\xBF\xBD"
            "2.1");
}

// Counts what is taken from and given back to it.
class CountingResource : public std::pmr::memory_resource {
 public:
  // Counts bytes, not blocks, so it returns to zero only if each block is given back with the size
  // it was taken with.
  std::size_t outstanding = 0;
  std::size_t allocations = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    ++allocations;
    outstanding += bytes;
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    outstanding -= bytes;
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    // Equal only to itself: memory taken here must come back here, or the counts would be wrong.
    return this == &other;
  }
};

TEST(ICCProfile, RecordLivesUntilItsLastReferenceAndKeepsItsAllocator) {
  auto resource = std::make_shared<CountingResource>();
  const std::string bytes = buildProfile("sRGB", {{kDesc, textDescription("kept")}});
  CVICCProfileRef profile = CVICCProfileCreateWithBytes(resource, asBytes(bytes));
  ASSERT_NE(profile, nullptr);
  EXPECT_GE(resource->allocations, 3u);  // record, data, tag table
  // The weak pointer watches the allocator without keeping it alive. After the reset below, only
  // the record can still be holding it.
  const std::weak_ptr<CountingResource> watch = resource;
  // Valid only while the record lives, so it must not be used after the last release.
  const CountingResource* raw = resource.get();
  resource.reset();
  ASSERT_FALSE(watch.expired());  // the record holds it

  // Retaining returns the same pointer and adds a second reference, so the first release below
  // must leave the record readable.
  EXPECT_EQ(CVICCProfileRetain(profile), profile);
  CVICCProfileRelease(profile);
  EXPECT_EQ(CVICCProfileCopyDescription(profile), "kept");
  EXPECT_GT(raw->outstanding, 0u);
  // The last reference goes: the record is freed and lets go of the allocator, which must not
  // happen before its memory has been given back to it.
  CVICCProfileRelease(profile);
  EXPECT_TRUE(watch.expired());
}

TEST(ICCProfile, MemoryGoesBackToTheAllocatorAndCopiesOutliveTheRecord) {
  auto resource = std::make_shared<CountingResource>();
  std::optional<std::string> description;
  {
    // The string behind the bytes is a temporary that is gone after this statement. The
    // description read next therefore comes from the record's own copy.
    CVICCProfileHandle profile(CVICCProfileCreateWithBytes(
        resource, asBytes(buildProfile("sRGB", {{kDesc, textDescription("x")}}))));
    ASSERT_TRUE(profile);
    description = CVICCProfileCopyDescription(profile.get());
  }
  EXPECT_EQ(resource->outstanding, 0u);
  // Read after the record has been freed, so the text must not point into the record's memory.
  EXPECT_EQ(description, "x");
}

// lcms2-made profiles ------------------------------------------------------------------------

struct CmsProfileCloser {
  void operator()(cmsHPROFILE p) const { cmsCloseProfile(p); }
};
using CmsProfile = std::unique_ptr<void, CmsProfileCloser>;
struct CmsMLUFree {
  void operator()(cmsMLU* m) const { cmsMLUfree(m); }
};

std::string saveToMemory(cmsHPROFILE profile) {
  // The first call has no buffer and only reports the size needed; the second fills a buffer of
  // that size. An empty string means that saving failed.
  cmsUInt32Number size = 0;
  if (!cmsSaveProfileToMem(profile, nullptr, &size)) {
    return {};
  }
  std::string bytes(size, '\0');
  if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) {
    return {};
  }
  bytes.resize(size);
  return bytes;
}

std::string makeSRGB(double version, const char* description) {
  CmsProfile profile(cmsCreate_sRGBProfile());
  // The version has to be set before the tag is written, because lcms chooses the tag's layout
  // from it: the version 2 text description below 4, the localized one from 4 on.
  cmsSetProfileVersion(profile.get(), version);
  cmsSetHeaderModel(profile.get(), 0x73524742);  // sRGB
  std::unique_ptr<cmsMLU, CmsMLUFree> mlu(cmsMLUalloc(nullptr, 1));
  cmsMLUsetASCII(mlu.get(), "en", "US", description);
  cmsWriteTag(profile.get(), cmsSigProfileDescriptionTag, mlu.get());
  return saveToMemory(profile.get());
}

struct LcmsReading {
  std::string model;
  std::string descriptionType;  // the tag's type signature as four characters, empty without one
  std::string description;
};

// Gives nullopt when lcms cannot open the bytes, which callers use to tell an unusable file from
// one with an empty description.
std::optional<LcmsReading> readWithLcms(const std::string& bytes) {
  CmsProfile profile(
      cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
  if (!profile) {
    return std::nullopt;
  }
  LcmsReading r;
  const cmsUInt32Number model = cmsGetHeaderModel(profile.get());
  // Takes the number apart from its highest byte down, so 0x73524742 becomes "sRGB".
  for (int shift = 24; shift >= 0; shift -= 8) {
    r.model += static_cast<char>((model >> shift) & 0xFF);
  }
  char type[4] = {};
  // Reads just the first four raw bytes of the tag, its type signature. If the tag is missing or
  // shorter, the type stays empty.
  if (cmsReadRawTag(profile.get(), cmsSigProfileDescriptionTag, type, sizeof type) == sizeof type) {
    r.descriptionType.assign(type, sizeof type);
  }
  // The returned object belongs to the profile and must not be freed here.
  if (auto* mlu = static_cast<cmsMLU*>(cmsReadTag(profile.get(), cmsSigProfileDescriptionTag))) {
    char text[512] = {};
    cmsMLUgetASCII(mlu, cmsNoLanguage, cmsNoCountry, text, sizeof text);
    r.description = text;
  }
  return r;
}

// Compares with lcms2: the model always, the description where its tag is in the version 2 layout
// (in the version 4 layout our reader gives the empty text by design).
void expectAgreesWithLcms(const std::string& bytes, const std::string& label) {
  SCOPED_TRACE(label);
  const auto expected = readWithLcms(bytes);
  // A failed assertion leaves only this function, not the calling test, so a loop over many
  // profiles goes on to the next one.
  ASSERT_TRUE(expected);
  const Reading r = read(bytes);
  ASSERT_TRUE(r.created);
  EXPECT_EQ(r.model, expected->model);
  // For a description of some other type, only the model is compared.
  if (expected->descriptionType == "desc") {
    EXPECT_EQ(r.description, expected->description);
  } else if (expected->descriptionType == "mluc") {
    EXPECT_EQ(r.description, "");
  } else if (expected->descriptionType.empty()) {
    EXPECT_EQ(r.description, std::nullopt);
  }
}

TEST(ICCProfile, VersionTwoSRGBMadeByLcms) {
  const std::string bytes = makeSRGB(2.1, "sRGB IEC61966-2.1");
  const Reading r = read(bytes);
  ASSERT_TRUE(r.created);
  EXPECT_EQ(r.model, "sRGB");
  EXPECT_EQ(r.description, "sRGB IEC61966-2.1");
  expectAgreesWithLcms(bytes, "v2");
}

TEST(ICCProfile, VersionFourLocalizedDescriptionMadeByLcmsGivesEmptyText) {
  const std::string bytes = makeSRGB(4.3, "sRGB IEC61966-2.1");
  const Reading r = read(bytes);
  ASSERT_TRUE(r.created);
  EXPECT_EQ(r.model, "sRGB");
  EXPECT_EQ(r.description, "");
  // Here lcms itself reads the full text, while the reader under test gives an empty one; the
  // comparison allows for that by looking at the tag's type.
  expectAgreesWithLcms(bytes, "v4");
}

TEST(ICCProfile, RealProfilesAgreeWithLcms) {
  std::error_code ec;
  const std::filesystem::path dir = "/usr/share/color/icc";
  int compared = 0;
  // With an error code, a missing directory gives an empty range and no exception. The count at
  // the end then reports it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    std::string ext = entry.path().extension().string();
    for (auto& ch : ext)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!entry.is_regular_file() || (ext != ".icc" && ext != ".icm")) {
      continue;
    }
    const std::string bytes = testsupport::readFile(entry.path().string());
    // Files that lcms cannot open offer nothing to compare with, so they are passed over and not
    // counted.
    if (!readWithLcms(bytes)) {
      continue;
    }
    expectAgreesWithLcms(bytes, entry.path().string());
    ++compared;
  }
  EXPECT_GT(compared, 0) << "no profiles under " << dir << " (package icc-profiles-free)";
}

// Files and locations -------------------------------------------------------------------------

TEST(ICCProfile, ReadsFromFileLocations) {
  test_support::TempDir dir;
  const std::string path = writeIn(dir, "my profile.icc", makeSRGB(2.1, "sRGB IEC61966-2.1"));
  std::string encoded = path;
  encoded.replace(encoded.find(' '), 1, "%20");
  // An empty host, localhost, an upper-case scheme without slashes and a bare absolute path must
  // all lead to the same file, with %20 decoded in each.
  for (const std::string& location :
       {"file://" + encoded, "file://localhost" + encoded, "FILE:" + encoded, encoded}) {
    SCOPED_TRACE(location);
    const auto url = CVFileURL::fileURLWithString(location);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path(), path);
    CVICCProfileHandle profile(CVICCProfileCreateWithContentsOfURL(nullptr, *url));
    ASSERT_TRUE(profile);
    EXPECT_EQ(CVICCProfileCopyDescription(profile.get()), "sRGB IEC61966-2.1");
  }
}

TEST(ICCProfile, FilesThatCannotBeReadGiveNone) {
  test_support::TempDir dir;
  const auto valid = buildProfile("sRGB", {});
  // One byte more than the size field says. The larger file is off by 10000 bytes, and both must
  // be refused, as must a missing file and a directory.
  const std::string longer = writeIn(dir, "longer.icc", valid + "x");
  const std::string big = writeIn(dir, "big.icc", valid + std::string(10000, 'x'));
  for (const std::string& path :
       {dir.path().string() + "/missing.icc", dir.path().string(), longer, big}) {
    SCOPED_TRACE(path);
    const auto url = CVFileURL::fileURLWithString("file://" + path);
    ASSERT_TRUE(url);
    EXPECT_EQ(CVICCProfileCreateWithContentsOfURL(nullptr, *url), nullptr);
  }
}

TEST(ICCProfile, DevicesPipesAndOversizedFilesGiveNone) {
  test_support::TempDir dir;
  // Nobody ever opens it for writing: reading it would wait for ever.
  const std::string fifo = dir.path().string() + "/fifo.icc";
  // Even opening a FIFO for reading normally waits for a writer, so the kind of file has to be
  // settled without a plain blocking open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A well-formed header whose size is past the cap; the rest of the file is a hole.
  constexpr std::uint32_t kOversized = 16 * 1024 * 1024 + 132;
  std::string header = buildProfile("sRGB", {}).substr(0, 132);
  for (int i = 0; i < 4; ++i) {
    // Stores the size big-endian, highest byte first, as the header needs it.
    header[i] = static_cast<char>((kOversized >> (24 - 8 * i)) & 0xFF);
  }
  header.replace(128, 4, std::string(4, '\0'));
  const std::string oversized = writeIn(dir, "oversized.icc", header);
  // Extends the file to exactly the size its header states, without writing the data. Size field
  // and length agree, so only the cap can refuse it.
  ASSERT_EQ(::truncate(oversized.c_str(), kOversized), 0);

  for (const std::string& path :
       {std::string("/dev/zero"), std::string("/dev/urandom"), fifo, oversized}) {
    SCOPED_TRACE(path);
    const auto url = CVFileURL::fileURLWithString("file://" + path);
    ASSERT_TRUE(url);
    EXPECT_EQ(CVICCProfileCreateWithContentsOfURL(nullptr, *url), nullptr);
  }
}

TEST(ICCProfile, TextsThatAreNoLocalFileURL) {
  // Refused are an empty text, a raw space or line break, another scheme, a foreign host, relative
  // paths, an incomplete or non-hexadecimal escape, and %00, which would end the path early in a C
  // string.
  for (const char* text : {"", "file:///a b.icc", "http://host/p.icc", "file://host/p.icc",
                           "profiles/p.icc", "//host/p.icc", "file:relative.icc", "file:///p%2",
                           "file:///p%zz.icc", "file:///p%00.icc", "file:///p\n.icc"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(CVFileURL::fileURLWithString(text));
  }
}

}  // namespace
