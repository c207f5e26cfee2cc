// An ICC profile's bytes and tags, read from a local file location a job names.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The memory a record is made from; holding the pointer keeps the resource alive. None means the
// default (new and delete).
using CVAllocatorRef = std::shared_ptr<std::pmr::memory_resource>;

// The location of a local file, from a "file:" URL or a URL reference that is an absolute path.
class CVFileURL {
 public:
  // None when the text is not a valid URL (a character a URL cannot hold, a broken percent escape)
  // or names no local file (another scheme, a remote host, a relative path).
  static std::optional<CVFileURL> fileURLWithString(std::string_view text);

  // The decoded path.
  const std::string& path() const { return _path; }

 private:
  explicit CVFileURL(std::string path) : _path(std::move(path)) {}
  std::string _path;
};

// A counted, immutable record of one ICC profile's bytes and tag table.
struct CVICCProfile;
using CVICCProfileRef = CVICCProfile*;

// Reads the whole file; a new record holding one reference, or none when the file cannot be read,
// is 128 bytes or shorter, does not match its own size field, or its tag table runs past its end.
CVICCProfileRef CVICCProfileCreateWithContentsOfURL(CVAllocatorRef allocator, const CVFileURL& url);
// As above, from bytes already read; the record keeps its own copy.
CVICCProfileRef CVICCProfileCreateWithBytes(CVAllocatorRef allocator,
                                            std::span<const std::uint8_t> bytes);

CVICCProfileRef CVICCProfileRetain(CVICCProfileRef profile);
// Destroys the record when its last reference goes. Accepts none.
void CVICCProfileRelease(CVICCProfileRef profile);

// The header's four device model bytes as Latin-1 text, always four characters.
std::string CVICCProfileCopyModel(CVICCProfileRef profile);
// The text of the first description tag read in the version 2 layout; none without such a tag or
// when its count is 0 or its text lies outside the profile. Bytes above 127 read as U+FFFD, so such
// a text never equals an ASCII one.
std::optional<std::string> CVICCProfileCopyDescription(CVICCProfileRef profile);

struct CVICCProfileReleaser {
  void operator()(CVICCProfileRef profile) const { CVICCProfileRelease(profile); }
};
// Holds one reference and gives it back when it goes.
using CVICCProfileHandle = std::unique_ptr<CVICCProfile, CVICCProfileReleaser>;
