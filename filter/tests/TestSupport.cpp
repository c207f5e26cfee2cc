// Shared helpers of the filter tests: a temporary folder and streams that misbehave on purpose.
#include "TestSupport.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace testsupport {

// Gives the filter tests files to work on and streams with controlled behaviour. The two stream
// makers use glibc's fopencookie and keep each stream's state in a heap object that the close
// callback deletes, so a test must fclose the stream to free it. One hands out input in small
// pieces and can fail partway; the other notes the size of each write. PrintTo lets GoogleTest
// show option values in failure messages.
std::string writeIn(const test_support::TempDir& dir, const std::string& name,
                    std::string_view contents) {
  const std::string path = (dir.path() / name).string();
  std::ofstream out(path, std::ios::binary);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return path;
}

// Lists the top level only, in no fixed order, so sort the names before comparing them with a
// list.
std::vector<std::string> entriesOf(const test_support::TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

namespace {

struct ChunkedReader {
  std::string bytes;
  std::size_t chunk;
  std::optional<std::size_t> failAfter;
  std::size_t position = 0;
};

ssize_t chunkedRead(void* cookie, char* buffer, size_t size) {
  auto* reader = static_cast<ChunkedReader*>(cookie);
  // Ten bytes with chunk 4 and failAfter 6 give reads of 4 and 2, then EIO. With failAfter 12 the
  // data runs out first, n becomes 0 and the caller sees a normal end of file.
  if (reader->failAfter && reader->position >= *reader->failAfter) {
    errno = EIO;
    return -1;
  }
  std::size_t n = std::min({size, reader->chunk, reader->bytes.size() - reader->position});
  if (reader->failAfter) {
    n = std::min(n, *reader->failAfter - reader->position);
  }
  reader->bytes.copy(buffer, n, reader->position);
  reader->position += n;
  return static_cast<ssize_t>(n);
}

int chunkedClose(void* cookie) {
  delete static_cast<ChunkedReader*>(cookie);
  return 0;
}

struct RecordingWriter {
  // Both pointers are borrowed from the test, whose vector and string must outlive the stream.
  std::vector<std::size_t>* writes;
  std::string* bytes;
};

ssize_t recordingWrite(void* cookie, const char* buffer, size_t size) {
  auto* writer = static_cast<RecordingWriter*>(cookie);
  writer->writes->push_back(size);
  writer->bytes->append(buffer, size);
  return static_cast<ssize_t>(size);
}

int recordingClose(void* cookie) {
  delete static_cast<RecordingWriter*>(cookie);
  return 0;
}

}  // namespace

std::FILE* openChunkedReader(std::string bytes, std::size_t chunk,
                             std::optional<std::size_t> failAfter) {
  auto* reader = new ChunkedReader{std::move(bytes), chunk, failAfter};
  cookie_io_functions_t functions{};
  functions.read = chunkedRead;
  functions.close = chunkedClose;
  std::FILE* file = ::fopencookie(reader, "r", functions);
  if (file == nullptr) {
    // No stream means no close callback, so the reader has to be freed here.
    delete reader;
  }
  return file;
}

std::FILE* openRecordingWriter(std::vector<std::size_t>& writes, std::string& bytes) {
  auto* writer = new RecordingWriter{&writes, &bytes};
  cookie_io_functions_t functions{};
  functions.write = recordingWrite;
  functions.close = recordingClose;
  std::FILE* file = ::fopencookie(writer, "w", functions);
  if (file == nullptr) {
    delete writer;
    return nullptr;
  }
  // Without buffering, small writes are not gathered into larger ones before they are recorded.
  // This must precede the first write.
  std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

std::string contentsOf(std::FILE* file) {
  // Pushes pending output out before rewinding; the stream must be open for reading as well as
  // writing, and seekable.
  std::fflush(file);
  std::rewind(file);
  return restOf(file);
}

// Starts at the current position, so anything already read is not in the result.
std::string restOf(std::FILE* file) {
  std::string bytes;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    bytes.append(buffer, n);
  }
  return bytes;
}

}  // namespace testsupport

void PrintTo(const CVOptionValue& value, std::ostream* os) {
  switch (value.kind()) {
    case CVOptionValue::Kind::Text:
      *os << "text \"" << *value.textValue() << "\"";
      break;
    case CVOptionValue::Kind::Integer:
      *os << "integer " << *value.integerValue();
      break;
    case CVOptionValue::Kind::Boolean:
      *os << "boolean " << (*value.booleanValue() ? "true" : "false");
      break;
  }
}
