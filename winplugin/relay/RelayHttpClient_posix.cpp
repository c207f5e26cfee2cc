// The bus's HTTP interface on Linux, over libcurl with verified certificates and time limits.
#include "RelayHttpClient.h"

#include "RelayHttpRequest.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

using RelayCore::Value;
using namespace RelayHttp;

namespace {

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using URLHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Handles kept for their open connections, per client.
constexpr std::size_t kIdleHandles = 4;

// request() calls this before it takes a handle. If two first requests race, call_once holds the
// second until the initialisation is done, so neither can reach curl_easy_init too early.
void ensureGlobalInit() {
  // Once per process, before any thread uses libcurl; never cleaned up, as other threads may
  // still be in a transfer when the process ends.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Sole owner of a descriptor; a negative value means open() failed and nothing is closed. Copying
// is deleted because two owners would close the same number twice, and by then the number could
// belong to a file another thread has just opened.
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

// The URL libcurl is given: checked to be https; as given or normalised by the URL parser.
std::optional<std::string> preparedUrl(const Request& request) {
  // With flags 0 the parser guesses no scheme, so "host/a" is refused here rather than taken for
  // http.
  URLHandle url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    return std::nullopt;
  // The comparison must come before curl_free, since the view points into libcurl's string.
  const bool https = std::string_view(scheme) == "https";
  curl_free(scheme);
  if (!https)
    return std::nullopt;
  if (request.noextraslash)
    return request.url;
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
    return std::nullopt;
  std::string normalised(text);
  curl_free(text);
  return normalised;
}

// Scheme, host, port and path: a query or user info may carry signatures or credentials.
std::string loggableUrl(const std::string& text) {
  URLHandle url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return "(not a URL)";
  std::string out;
  for (auto [part, prefix] : {std::pair{CURLUPART_SCHEME, ""}, std::pair{CURLUPART_HOST, "://"},
                              std::pair{CURLUPART_PORT, ":"}, std::pair{CURLUPART_PATH, ""}}) {
    char* value = nullptr;
    if (curl_url_get(url.get(), part, &value, 0) == CURLUE_OK) {
      out += prefix;
      out += value;
      curl_free(value);
    }
  }
  return out;
}

// State of one request, handed to the libcurl callbacks as their user pointer, so it must outlive
// the transfer. The descriptor is borrowed from the FileDescriptor in request(). bodyTooLarge lets
// request() tell an answer over the limit from other write errors, which look the same in
// libcurl's result code.
struct Transfer : RequestLog {
  int fd = -1;
  std::string body;
  bool bodyTooLarge = false;
  curl_off_t sent = 0;
};

// Runs only when there is a connection log. Request and answer bodies also come through here, as
// the data types that fall to the default case, and are left out of the log. libcurl expects 0 as
// the return value.
int debugCallback(CURL*, curl_infotype type, char* data, std::size_t size, void* userdata) {
  const auto* transfer = static_cast<const Transfer*>(userdata);
  const std::string_view text(data, size);
  switch (type) {
    case CURLINFO_TEXT: {
      std::string line(text);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
      logLine(*transfer, "DEBUG", "* " + line);
      break;
    }
    case CURLINFO_HEADER_OUT:
      logHeaderBlock(*transfer, ">", text);
      break;
    case CURLINFO_HEADER_IN:
      logHeaderBlock(*transfer, "<", text);
      break;
    default:
      break;
  }
  return 0;
}

// Any return value other than the length offered makes libcurl end the transfer. No exception may
// leave this function, because its caller is C code.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  const std::size_t length = size * count;
  auto* transfer = static_cast<Transfer*>(userdata);
  // Written as a subtraction so that it cannot wrap: the body never grows past the limit. With
  // 4,194,304 bytes allowed and 4,190,000 held, a block of 4,304 bytes still fits and one of 4,305
  // is refused.
  if (length > kMaxAnswerBytes - transfer->body.size()) {
    transfer->bodyTooLarge = true;
    return 0;
  }
  try {
    transfer->body.append(data, length);
  } catch (const std::bad_alloc&) {
    return 0;  // libcurl ends the transfer with a write error
  }
  return length;
}

// A result of 0 tells libcurl that the file has ended. A read interrupted by a signal is tried
// again; another error aborts the upload instead of passing for the end of the file.
std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  for (;;) {
    const ssize_t n = ::read(transfer->fd, buffer, size * count);
    if (n >= 0) {
      transfer->sent += n;
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR)
      return CURL_READFUNC_ABORT;
  }
}

// libcurl rewinds the body through this when it has to send it again, for instance after a kept
// connection turns out to be closed. An input that cannot seek, such as a pipe, reports failure.
int seekBody(void* userdata, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(userdata);
  return ::lseek(transfer->fd, static_cast<off_t>(offset), origin) < 0 ? CURL_SEEKFUNC_FAIL
                                                                       : CURL_SEEKFUNC_OK;
}

const char* caBundleFromEnvironment() {
  // libcurl does not look at these variables itself; they are how a private CA is trusted.
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    // The first variable with a non-empty value wins, and an empty one counts as unset. With
    // nullptr the caller leaves libcurl's default trust store in place.
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0')
      return value;
  }
  return nullptr;
}

}  // namespace

// Only idle handles are in the list; one in use belongs to its running request, which would give
// it back to a destroyed client. All requests must therefore have ended before this runs.
RelayHttpClient::~RelayHttpClient() {
  for (void* handle : idle_)
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

// The handle leaves the list while it is in use, because an easy handle must not serve two threads
// at once. The one given back last is taken first. When none is idle a new one is made outside the
// lock, and that may give nullptr.
void* RelayHttpClient::takeHandle() const {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      void* handle = idle_.back();
      idle_.pop_back();
      curl_easy_reset(static_cast<CURL*>(handle));  // keeps its connections and TLS sessions
      return handle;
    }
  }
  return curl_easy_init();
}

// Called from a unique_ptr deleter, so a failed push_back must not throw out of it; the handle is
// closed instead. If six parallel requests end with none idle, four handles are kept and two are
// closed along with their connections.
void RelayHttpClient::giveBack(void* handle) const {
  std::lock_guard lock(mutex_);
  if (idle_.size() < kIdleHandles) {
    try {
      idle_.push_back(handle);
      return;
    } catch (const std::bad_alloc&) {
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

Value RelayHttpClient::request(const std::vector<Value>& arguments) const {
  ensureGlobalInit();
  Transfer transfer;
  transfer.log = &log_;
  Value refused;
  const auto request = readRequest(arguments, transfer, refused);
  if (!request)
    return refused;

  const auto url = preparedUrl(*request);
  if (!url)
    return failure(transfer, "The URL is not a valid https URL");

  const char* method = request->put ? "PUT" : request->postfields ? "POST" : "GET";
  logLine(transfer, "INFO", std::string(method) + " " + loggableUrl(*url));

  std::optional<FileDescriptor> file;
  struct stat info {};
  if (request->put && request->inputfile) {
    file.emplace(::open(request->inputfile->c_str(), O_RDONLY | O_CLOEXEC));
    if (file->get() < 0 || ::fstat(file->get(), &info) != 0)
      return failure(transfer, "The input file cannot be read");
    transfer.fd = file->get();
  }

  // A handle of an earlier request, with its connection to the same service still open.
  auto giveBack = [this](CURL* handle) { this->giveBack(handle); };
  std::unique_ptr<CURL, decltype(giveBack)> curl(static_cast<CURL*>(takeHandle()), giveBack);
  if (!curl)
    return failure(transfer, curl_easy_strerror(CURLE_FAILED_INIT));

  HeaderList headers(nullptr, curl_slist_free_all);
  bool hasContentType = false;
  bool headersOK = true;
  auto addHeader = [&headers, &headersOK](const std::string& line) {
    if (!headersOK)
      return;
    curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
    if (!extended) {
      headersOK = false;
      return;
    }
    headers.release();
    headers.reset(extended);
  };
  for (const auto& header : request->headers) {
    // "Name:" would remove a header; "Name;" is how libcurl sends one with an empty value.
    addHeader(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    hasContentType = hasContentType || lowered(header.name) == "content-type";
  }
  // Only the listed headers: no form Content-Type on a POST, no "Expect: 100-continue".
  if (!hasContentType)
    addHeader("Content-Type:");
  addHeader("Expect:");
  if (!headersOK)
    return failure(transfer, curl_easy_strerror(CURLE_OUT_OF_MEMORY));

  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURLcode result = CURLE_OK;
  auto set = [&result, &curl](CURLoption option, auto value) {
    if (result == CURLE_OK)
      result = curl_easy_setopt(curl.get(), option, value);
  };
  set(CURLOPT_ERRORBUFFER, errorBuffer);
  set(CURLOPT_URL, url->c_str());
  if (request->noextraslash)
    set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS,
      limitFromEnvironment("WKRELAY_CONNECT_TIMEOUT_MS", kConnectTimeoutMs));
  // Fewer than one byte a second for the whole stall limit ends the request.
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME,
      std::max(1L,
               (limitFromEnvironment("WKRELAY_STALL_TIMEOUT_MS", kStallTimeoutMs) + 999) / 1000));
  if (request->timeoutMs > 0)
    set(CURLOPT_TIMEOUT_MS, request->timeoutMs);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* bundle = caBundleFromEnvironment())
    set(CURLOPT_CAINFO, bundle);
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, appendBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  if (log_) {
    set(CURLOPT_DEBUGFUNCTION, debugCallback);
    set(CURLOPT_DEBUGDATA, static_cast<void*>(&transfer));
    set(CURLOPT_VERBOSE, 1L);
  }

  if (request->put) {
    set(CURLOPT_UPLOAD, 1L);
    if (file) {
      set(CURLOPT_READFUNCTION, readBody);
      set(CURLOPT_READDATA, static_cast<void*>(&transfer));
      set(CURLOPT_SEEKFUNCTION, seekBody);
      set(CURLOPT_SEEKDATA, static_cast<void*>(&transfer));
      // A known length gives Content-Length; upload targets refuse chunked bodies.
      if (S_ISREG(info.st_mode))
        set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(info.st_size));
    } else {
      set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
    }
  } else if (request->postfields) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request->postfields->size()));
    set(CURLOPT_POSTFIELDS, request->postfields->data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (result != CURLE_OK)
    return failure(transfer, curl_easy_strerror(result));

  const auto started = std::chrono::steady_clock::now();
  result = curl_easy_perform(curl.get());
  if (result != CURLE_OK) {
    // libcurl's message tells more than its generic text, unless it quotes something secret.
    if (transfer.bodyTooLarge)
      return failure(transfer, answerTooLarge());
    std::string message = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(result);
    for (const auto& secret : transfer.secrets)
      if (message.find(secret) != std::string::npos)
        message = curl_easy_strerror(result);
    return failure(transfer, message);
  }

  long code = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code);
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
  const std::uint64_t sent = request->put          ? static_cast<std::uint64_t>(transfer.sent)
                             : request->postfields ? request->postfields->size()
                                                   : 0;
  return answered(transfer, code, elapsed.count(), sent, std::move(transfer.body));
}
