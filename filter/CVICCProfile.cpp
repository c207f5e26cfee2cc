// Reads an ICC profile named by a job option: bounded file reading, header and tag table parsing.
#include "CVICCProfile.h"

#include "CVFileUtilities.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace {

// Turns a profile location from a job into a parsed, reference-counted ICC profile. The location
// is first checked and decoded into a local path, the file is read whole into memory, and the
// bytes are then validated and copied into a record together with their tag table. The creation
// step establishes the bounds that the later lookups rely on: more than 128 bytes, and a tag table
// that fits inside them. Tag offsets are not checked there, so each lookup checks the ones it
// follows. Failures come back as an empty optional or a null profile.
constexpr std::size_t kHeaderSize = 128;
constexpr std::size_t kTagTableOffset = 132;
constexpr std::size_t kTagEntrySize = 12;
constexpr std::size_t kModelOffset = 52;
constexpr std::uint32_t kDescriptionSignature = 0x64657363;  // desc
constexpr std::size_t kReadChunk = 4096;
// Far above any real colour profile; a location naming something larger is not one.
constexpr std::size_t kMaxProfileBytes = 16 * 1024 * 1024;

// The bytes of a regular file of at most kMaxProfileBytes, read up to the size it had when
// opened. The location comes from the job: opening without blocking keeps a FIFO from holding the
// filter, and only a regular file has a size that bounds the read.
std::optional<std::vector<std::uint8_t>> readProfileFile(const std::string& path) {
  // O_NOCTTY keeps a terminal device named by the job from becoming the controlling terminal, and
  // O_CLOEXEC keeps the descriptor out of programs started later.
  const CVFileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat info {};
  // The type and size come from the open descriptor, not from the path, so they describe the very
  // file that is read below. The size limit must be applied before the buffer is allocated.
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > kMaxProfileBytes) {
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(size);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  std::size_t have = 0;
  while (have < size) {
    const ssize_t got = ::read(file.get(), bytes.data() + have, std::min(kReadChunk, size - have));
    // A read interrupted by a signal has moved no data, so it is simply tried again.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    have += static_cast<std::size_t>(got);
  }
  // If the file shrank or a read failed, the unread zero-filled tail is dropped. The parser then
  // sees the real length and refuses it when it differs from the size in the header.
  bytes.resize(have);
  return bytes;
}

struct CVICCTag {
  std::uint32_t signature;
  std::uint32_t offset;
  std::uint32_t size;
};

// The caller must have checked that four bytes exist from this position; there is no bounds check
// here.
std::uint32_t readBigEndian32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

bool isURLCharacter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  // The string view's length excludes the terminating NUL, so a NUL byte in the text does not
  // count as a match.
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Folds only A to Z, so the result does not depend on the locale; texts of different length are
// unequal.
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(x) == lower(y);
  });
}

}  // namespace

struct CVICCProfile {
  // Copies the bytes, so the caller's buffer may go afterwards. The initialisers read the member
  // allocator, since the parameter has already been moved from; this works only while that member
  // is declared before both vectors.
  CVICCProfile(CVAllocatorRef resource, std::span<const std::uint8_t> bytes, std::uint32_t count)
      : allocator(std::move(resource)),
        data(bytes.begin(), bytes.end(), allocator.get()),
        tagCount(count),
        tags(allocator.get()) {}

  // Starts at one for the creator's own reference. It is a plain integer, so concurrent retains
  // and releases need outside locking.
  std::uint64_t referenceCount = 1;
  // Declared first so that it outlives the buffers it backs.
  CVAllocatorRef allocator;
  const std::pmr::vector<std::uint8_t> data;
  std::uint32_t tagCount;
  std::pmr::vector<CVICCTag> tags;
};

std::optional<CVFileURL> CVFileURL::fileURLWithString(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) {
        return isURLCharacter(static_cast<unsigned char>(c));
      })) {
    return std::nullopt;
  }
  std::string_view rest = text;
  const auto colon = rest.find(':');
  const auto firstSlash = rest.find('/');
  // A colon marks a scheme only before the first slash, so /a:b stays a plain path.
  if (colon != std::string_view::npos &&
      (firstSlash == std::string_view::npos || colon < firstSlash)) {
    const std::string_view scheme = rest.substr(0, colon);
    if (!equalsIgnoringASCIICase(scheme, "file")) {
      return std::nullopt;
    }
    rest.remove_prefix(colon + 1);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      const auto hostEnd = std::min(rest.find('/'), rest.size());
      const std::string_view host = rest.substr(0, hostEnd);
      if (!host.empty() && !equalsIgnoringASCIICase(host, "localhost")) {
        return std::nullopt;
      }
      rest.remove_prefix(hostEnd);
    }
  } else if (rest.starts_with("//")) {
    return std::nullopt;  // a reference to another host
  }
  // Query and fragment are cut before decoding, so an escaped %3F survives as a question mark in
  // the file name.
  rest = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
  if (!rest.starts_with('/')) {
    return std::nullopt;
  }
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    if (i + 2 >= rest.size()) {
      return std::nullopt;
    }
    const int high = hexValue(rest[i + 1]);
    const int low = hexValue(rest[i + 2]);
    // An escaped NUL is refused because it would end the path early once passed to open as a C
    // string.
    if (high < 0 || low < 0 || (high == 0 && low == 0)) {
      return std::nullopt;
    }
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return CVFileURL(std::move(path));
}

CVICCProfileRef CVICCProfileCreateWithContentsOfURL(CVAllocatorRef allocator,
                                                    const CVFileURL& url) {
  const auto bytes = readProfileFile(url.path());
  if (!bytes) {
    return nullptr;
  }
  return CVICCProfileCreateWithBytes(std::move(allocator), *bytes);
}

CVICCProfileRef CVICCProfileCreateWithBytes(CVAllocatorRef allocator,
                                            std::span<const std::uint8_t> bytes) {
  // The header's first four bytes give the profile's size and must match exactly, so both
  // truncated files and ones with trailing bytes are refused.
  if (bytes.size() <= kHeaderSize || readBigEndian32(bytes, 0) != bytes.size()) {
    return nullptr;
  }
  // A profile of 129 to 131 bytes holds only part of the count; the missing bytes read as 0, so
  // such a profile has no tags or its table runs past the end.
  std::uint8_t countBytes[4] = {};
  std::ranges::copy(
      bytes.subspan(kHeaderSize, std::min<std::size_t>(4, bytes.size() - kHeaderSize)), countBytes);
  const std::uint32_t tagCount = readBigEndian32(countBytes, 0);
  // Compared in 64 bits: 12 times a 32-bit count cannot wrap there.
  if (tagCount != 0 &&
      kTagTableOffset + std::uint64_t{tagCount} * kTagEntrySize > std::uint64_t{bytes.size()}) {
    return nullptr;
  }
  if (!allocator) {
    // The standard new/delete resource lives as long as the program, so it is paired with an empty
    // handle as its owner.
    allocator = CVAllocatorRef(CVAllocatorRef(), std::pmr::new_delete_resource());
  }
  try {
    std::pmr::polymorphic_allocator<CVICCProfile> alloc(allocator.get());
    CVICCProfile* profile = alloc.new_object<CVICCProfile>(allocator, bytes, tagCount);
    profile->tags.reserve(tagCount);
    for (std::uint32_t i = 0; i < tagCount; ++i) {
      const std::size_t at = kTagTableOffset + std::size_t{i} * kTagEntrySize;
      profile->tags.push_back(CVICCTag{readBigEndian32(bytes, at), readBigEndian32(bytes, at + 4),
                                       readBigEndian32(bytes, at + 8)});
    }
    return profile;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

CVICCProfileRef CVICCProfileRetain(CVICCProfileRef profile) {
  if (profile != nullptr) {
    ++profile->referenceCount;
  }
  return profile;
}

void CVICCProfileRelease(CVICCProfileRef profile) {
  if (profile == nullptr || --profile->referenceCount != 0) {
    return;
  }
  // Keep the resource alive until the record's own memory has gone back to it.
  const CVAllocatorRef allocator = profile->allocator;
  std::pmr::polymorphic_allocator<CVICCProfile>(allocator.get()).delete_object(profile);
}

// The profile must not be null. The four bytes are read as Latin-1 and written as UTF-8, so 0xE9
// becomes 0xC3 0xA9; NUL bytes are kept, and the result may contain them.
std::string CVICCProfileCopyModel(CVICCProfileRef profile) {
  std::string model;
  for (std::size_t i = kModelOffset; i < kModelOffset + 4; ++i) {
    const std::uint8_t byte = profile->data[i];
    if (byte < 0x80) {
      model += static_cast<char>(byte);
    } else {
      model += static_cast<char>(0xC0 | (byte >> 6));
      model += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return model;
}

std::optional<std::string> CVICCProfileCopyDescription(CVICCProfileRef profile) {
  if (profile->tagCount == 0) {
    return std::nullopt;
  }
  // With duplicate signatures the first entry in the table wins.
  const auto tag = std::ranges::find(profile->tags, kDescriptionSignature, &CVICCTag::signature);
  if (tag == profile->tags.end()) {
    return std::nullopt;
  }
  const std::span<const std::uint8_t> data(profile->data);
  // The text's length follows eight bytes into the tag's data. Offsets come from the file, so the
  // sums are done in 64 bits, where a 32-bit offset near its maximum cannot wrap past the checks.
  const std::uint64_t countAt = std::uint64_t{tag->offset} + 8;
  if (countAt + 4 > data.size()) {
    return std::nullopt;
  }
  const std::uint32_t count = readBigEndian32(data, countAt);
  const std::uint64_t textAt = countAt + 4;
  if (count == 0 || textAt + count > data.size()) {
    return std::nullopt;
  }
  std::string text;
  // The count includes the terminating NUL, which is left out. With a tag at 200 and a count of 6,
  // the text starts at 212 and five characters are taken; a count of 1 gives an empty string, not
  // none.
  for (const std::uint8_t byte : data.subspan(textAt, count - 1)) {
    if (byte < 0x80) {
      text += static_cast<char>(byte);
    } else {
      // The field is ASCII, so each byte above 0x7F becomes one U+FFFD replacement character,
      // which keeps the result valid UTF-8.
      text += "\xEF\xBF\xBD";
    }
  }
  return text;
}
