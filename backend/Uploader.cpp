// nbp's upload with libcurl: the spool file streamed as the body, redirects, limits, cancel.
#include "Uploader.h"

#include "CancelSignal.h"
#include "NbpOptions.h"
#include "StatusLines.h"
#include "UploadRequest.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace nbp {

namespace {

// Sends the document with libcurl and turns the result into status lines and a bool.
// uploadPrintData() opens the file, sets up one easy handle and runs it; meanwhile the callbacks
// feed the body, rewind it for a redirect, drop the answer, look for a 303 and poll the cancel
// flag. Afterwards the outcomes are checked in order: cancel, refused redirect, transport error,
// HTTP status. The handle holds raw pointers to locals of that function, so they must live until
// the transfer ends.
constexpr long kMaxRedirects = 20;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct BodySource {
  int fd;
};

// Returning 0 at the end of the file tells libcurl that the body is complete. A read error aborts
// the transfer, and an interrupted read is tried again unless a cancel interrupted it.
size_t readBody(char* buffer, size_t size, size_t count, void* userdata) {
  auto* source = static_cast<BodySource*>(userdata);
  for (;;) {
    ssize_t n = ::read(source->fd, buffer, size * count);
    if (n >= 0)
      return static_cast<size_t>(n);
    if (errno != EINTR || CancelSignal::requested())
      return CURL_READFUNC_ABORT;
  }
}

// A redirect that keeps the body (307, 308) sends it again from the start.
int seekBody(void* userdata, curl_off_t offset, int origin) {
  auto* source = static_cast<BodySource*>(userdata);
  return ::lseek(source->fd, static_cast<off_t>(offset), origin) < 0 ? CURL_SEEKFUNC_FAIL
                                                                     : CURL_SEEKFUNC_OK;
}

// Claiming every byte keeps the transfer going, as a smaller count makes libcurl fail it. Without
// this callback libcurl would write the answer to standard output.
size_t discardAnswer(char*, size_t size, size_t count, void*) {
  return size * count;
}

// Watches the end of every answer's header, redirects included.
struct AnswerWatch {
  // Lets the callback ask for the status code of the transfer it is called from.
  CURL* easy = nullptr;
  long refusedCode = 0;
};

size_t watchHeader(char* buffer, size_t size, size_t count, void* userdata) {
  auto* watch = static_cast<AnswerWatch*>(userdata);
  const size_t length = size * count;
  // The header ends with an empty line, which is "\r\n" (length 2) or a bare "\n" (length 1).
  const bool endOfHeader = length <= 2 && (length == 0 || buffer[0] == '\r' || buffer[0] == '\n');
  if (endOfHeader) {
    long code = 0;
    curl_easy_getinfo(watch->easy, CURLINFO_RESPONSE_CODE, &code);
    // libcurl follows a 303 with the method's body dropped, and the job would be lost.
    if (code == 303) {
      // Taking 0 bytes makes libcurl stop with an error before it follows the redirect. The stored
      // code lets uploadPrintData() report a refusal by the destination and not a transport error.
      watch->refusedCode = code;
      return 0;
    }
  }
  return length;
}

// A nonzero result aborts the transfer. libcurl calls this about once a second even when no byte
// moves, so a silent destination can be cancelled too.
int checkCancel(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return CancelSignal::requested() ? 1 : 0;
}

// libcurl does not look at these variables itself; they are how a private CA is trusted.
const char* caBundleFromEnvironment() {
  // CURL_CA_BUNDLE wins when both are set, and an empty value counts as unset.
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0')
      return value;
  }
  return nullptr;
}

void reportTransportError(const StatusLines& status, const std::string& description) {
  status.line(
      "ERROR: The Nubis Print server returned a valid upload destination, but an error occurred "
      "when "
      "uploading the document to that destination");
  status.line("DEBUG: " + description);
}

// The options that guard where the document may go and whom it may reach. Should libcurl refuse one
// (an older or differently built library), the upload would be less guarded than it claims, so the
// job fails instead.
template <typename Value>
bool setGuard(CURL* handle, CURLoption option, const char* name, Value value,
              const StatusLines& status) {
  const CURLcode result = curl_easy_setopt(handle, option, value);
  if (result == CURLE_OK)
    return true;
  reportTransportError(status, std::string("The HTTP client refused ") + name + " (" +
                                   curl_easy_strerror(result) + ")");
  return false;
}

}  // namespace

bool uploadPrintData(const UploadRequest& request, const std::string& path,
                     const UploadLimits& limits, const StatusLines& status) {
  if (CancelSignal::requested())
    return false;

  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0) {
    reportTransportError(
        status, "The document " + path + " could not be read (" + std::strerror(errno) + ")");
    return false;
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<curl_slist, HeaderListDeleter> headers(curl_slist_append(nullptr, "Expect:"));
  if (!easy || !headers) {
    reportTransportError(status, "The HTTP client could not be set up");
    return false;
  }
  // Removing a header libcurl would add; an empty "Content-Type:" only removes, never sends.
  if (curl_slist* more = curl_slist_append(headers.get(), "Content-Type:"); more == nullptr) {
    reportTransportError(status, "The HTTP client could not be set up");
    return false;
  }

  BodySource source{file.get()};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  const char* caBundle = caBundleFromEnvironment();
  // https or http for the target; a redirect may never take the document off https.
  if (!setGuard(handle, CURLOPT_CURLU, "the upload target", request.url(), status) ||
      !setGuard(handle, CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "https,http", status) ||
      !setGuard(handle, CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", "https",
                status) ||
      !setGuard(handle, CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS", kMaxRedirects, status) ||
      !setGuard(handle, CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1L, status) ||
      !setGuard(handle, CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L, status) ||
      (caBundle != nullptr &&
       !setGuard(handle, CURLOPT_CAINFO, "CURLOPT_CAINFO", caBundle, status)))
    return false;
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);

  curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method().c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, readBody);
  curl_easy_setopt(handle, CURLOPT_READDATA, &source);
  curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, seekBody);
  curl_easy_setopt(handle, CURLOPT_SEEKDATA, &source);
  // A known length gives Content-Length; presigned targets refuse chunked bodies.
  if (S_ISREG(info.st_mode))
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(info.st_size));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discardAnswer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, checkCancel);
  AnswerWatch watch{handle};
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, watchHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &watch);
  // A destination that accepts the connection and then goes silent must not hold the queue.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, limits.connectSeconds);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);

  CURLcode result = curl_easy_perform(handle);
  if (CancelSignal::requested())
    return false;
  if (watch.refusedCode != 0) {
    status.line(
        "ERROR: The Nubis Print upload destination did not accept the document, returning error "
        "code " +
        std::to_string(watch.refusedCode));
    return false;
  }
  if (result != CURLE_OK) {
    reportTransportError(status, errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(result));
    return false;
  }

  long code = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code >= 400) {
    status.line(
        "ERROR: The Nubis Print upload destination did not accept the document, returning error "
        "code " +
        std::to_string(code));
    return false;
  }
  status.line("DEBUG: The Nubis Print upload destination returned " + std::to_string(code));
  return true;
}

}  // namespace nbp
