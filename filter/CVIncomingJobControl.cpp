// Finds the job-control header and job-end lines an earlier filter put around the job.
#include "CVIncomingJobControl.h"

#include "CVFileUtilities.h"
#include "CVPJLHandler.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace {

// A PPD's header is a few hundred bytes; the search for one stops well past that.
constexpr std::size_t kHeaderSearchLimit = 64 * 1024;
// Only a marker within this many bytes of the end of the file can start the job-end lines.
constexpr std::size_t kTrailerSearchLimit = 4 * 1024;
constexpr std::size_t kCopyBlock = 128 * 1024;

// The line is expected with its ending still on it, so an empty view is not a blank line.
bool isBlankLine(std::string_view line) {
  return line == "\n" || line == "\r\n";
}

// Whether rest, which begins with a marker, holds nothing but markers and PJL lines.
bool isJobControlToTheEnd(std::string_view rest) {
  // Each pass removes a marker or a whole line, so the loop ends. Several markers may follow one
  // another, and the last line may lack its newline.
  while (!rest.empty()) {
    if (rest.starts_with(CVUniversalExitLanguageMarker)) {
      rest.remove_prefix(CVUniversalExitLanguageMarker.size());
      continue;
    }
    const auto lineEnd = rest.find('\n');
    const std::string_view line =
        lineEnd == std::string_view::npos ? rest : rest.substr(0, lineEnd + 1);
    if (!line.starts_with("@PJL") && !isBlankLine(line)) {
      return false;
    }
    rest.remove_prefix(line.size());
  }
  return true;
}

// Uses pread, which leaves the descriptor's file position alone, so looking at head and tail does
// not disturb the stream copy that follows. On false, buffer still holds the bytes that were read.
bool readAt(int fd, std::string& buffer, off_t offset, std::size_t length) {
  buffer.resize(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, buffer.data() + done, length - done, offset + off_t(done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    done += std::size_t(n);
  }
  buffer.resize(done);
  return done == length;
}

// Copies exactly length bytes from the stream's current position; input that ends sooner is a
// failure. A length of 300000 is asked for as 131072, 131072 and 37856 bytes.
bool copyLength(std::FILE* input, std::FILE* output, off_t length) {
  std::vector<char> block(kCopyBlock);
  while (length > 0) {
    const std::size_t want = std::size_t(std::min<off_t>(length, off_t(block.size())));
    const std::size_t got = std::fread(block.data(), 1, want, input);
    if (got == 0) {
      return false;
    }
    if (std::fwrite(block.data(), 1, got, output) != got) {
      return false;
    }
    length -= off_t(got);
  }
  return true;
}

}  // namespace

std::size_t CVIncomingJobControlHeaderLength(std::string_view head) {
  if (!head.starts_with(CVUniversalExitLanguageMarker)) {
    return 0;
  }
  std::size_t position = CVUniversalExitLanguageMarker.size();
  while (true) {
    const auto lineEnd = head.find('\n', position);
    // A line cut off by the end of head means the header is not complete, so nothing is removed.
    if (lineEnd == std::string_view::npos) {
      return 0;
    }
    std::string_view line = head.substr(position, lineEnd + 1 - position);
    position = lineEnd + 1;
    if (line.starts_with(CVUniversalExitLanguageMarker)) {
      line.remove_prefix(CVUniversalExitLanguageMarker.size());
    }
    if (line.starts_with("@PJL ENTER LANGUAGE")) {
      return position;
    }
    // Any other line shows that this is not a plain job-control header. The answer is then 0 and
    // the job keeps all of its front.
    if (!line.starts_with("@PJL") && !isBlankLine(line)) {
      return 0;
    }
  }
}

std::size_t CVIncomingJobControlTrailerLength(std::string_view tail) {
  // Searching from the front makes the first fitting marker win, which gives the longest trailer.
  // A marker followed by other data is passed over. In a tail of 4096 bytes, a fit at 4000 gives
  // 96.
  for (auto at = tail.find(CVUniversalExitLanguageMarker); at != std::string_view::npos;
       at = tail.find(CVUniversalExitLanguageMarker, at + 1)) {
    if (isJobControlToTheEnd(tail.substr(at))) {
      return tail.size() - at;
    }
  }
  return 0;
}

bool CVCopyJobWithoutIncomingJobControl(std::FILE* job, std::FILE* output) {
  const int fd = ::fileno(job);
  struct stat info {};
  // Sizes and positioned reads need a regular file; a pipe, for example, is copied as it stands.
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return copyToEnd(job, output);
  }
  const auto size = std::size_t(info.st_size);
  std::string head;
  readAt(fd, head, 0, std::min(size, kHeaderSearchLimit));
  const std::size_t headerLength = CVIncomingJobControlHeaderLength(head);
  // The inner min keeps the unsigned subtraction from wrapping on files under 4096 bytes. The max
  // keeps header bytes from counting again as trailer: with a header of 300, a 1000-byte file is
  // searched from 300 and a 10000-byte file from 5904.
  const std::size_t tailStart = std::max(headerLength, size - std::min(size, kTrailerSearchLimit));
  std::string tail;
  // Job-end lines count only where the tail read reached the end of the file.
  const std::size_t trailerLength = readAt(fd, tail, off_t(tailStart), size - tailStart)
                                        ? CVIncomingJobControlTrailerLength(tail)
                                        : 0;
  if (headerLength == 0 && trailerLength == 0) {
    return copyToEnd(job, output);
  }

  WriteLog(
      "DEBUG: Leaving out the job-control lines of an earlier filter (%lu bytes in front, %lu "
      "behind)",
      static_cast<unsigned long>(headerLength), static_cast<unsigned long>(trailerLength));
  if (::fseeko(job, off_t(headerLength), SEEK_SET) != 0) {
    return false;
  }
  if (trailerLength == 0) {
    return copyToEnd(job, output);
  }
  // Header and trailer cannot overlap, so this does not wrap: 10000 - 300 - 96 leaves 9604 bytes.
  return copyLength(job, output, off_t(size - headerLength - trailerLength));
}
