// The job spooled to an owner-only temporary file so nbp can upload it with its length known.
#pragma once

#include <optional>
#include <string>

namespace nbp {

class StatusLines;

// The job copied from standard input into "$TMPDIR/nubisprint-XXXXXX" (owner-only). The file is
// removed when the object goes, whatever became of the job.
class SpoolFile {
 public:
  enum class Outcome { Complete, Failed, Cancelled };

  // tmpdir is the value of TMPDIR, or null for /tmp. No file (and no message) when the name does
  // not fit the 1024-byte buffer or the file cannot be created; errno then says why.
  static std::optional<SpoolFile> create(const char* tmpdir);

  SpoolFile(SpoolFile&& other) noexcept;
  SpoolFile& operator=(SpoolFile&& other) noexcept;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile();

  // Copies inputFd to the file in blocks of up to 4096 bytes until end of input, then closes it.
  // Read and write failures write their error line; a SIGTERM stops the copy.
  Outcome spoolFrom(int inputFd, const StatusLines& status);

  const std::string& path() const { return path_; }

 private:
  SpoolFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  void closeFile();
  void discard();

  std::string path_;
  int fd_ = -1;
};

}  // namespace nbp
