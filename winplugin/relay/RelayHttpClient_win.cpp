// The bus's HTTP interface on Windows, over WinHTTP with the same limits as on Linux.
#include <windows.h>
// After windows.h, which it needs.
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "RelayHttpClient.h"
#include "RelayHttpRequest.h"
#include "RelayWide.h"

using RelayCore::Value;
using namespace RelayHttp;

namespace {

using Clock = std::chrono::steady_clock;

// The connect and stall limits, cut to what is left of a whole-request limit when there is one.
class Limits {
 public:
  // The whole-request limit runs from construction, so connecting, sending and receiving share it.
  // With 0 or less there is no deadline and only the connect and stall limits apply.
  explicit Limits(long wholeMs)
      : connect_(limitFromEnvironment("WKRELAY_CONNECT_TIMEOUT_MS", kConnectTimeoutMs)),
        stall_(limitFromEnvironment("WKRELAY_STALL_TIMEOUT_MS", kStallTimeoutMs)) {
    if (wholeMs > 0)
      deadline_ = Clock::now() + std::chrono::milliseconds(wholeMs);
  }
  // Lets stepFailure tell an expired whole-request limit from a stalled step.
  bool passed() const { return deadline_ && Clock::now() >= *deadline_; }
  // Sets the next step's limits on the request; false when no time is left.
  bool apply(HINTERNET request) const {
    // Called again before each network step, since the time left shrinks. With limits of 10 s and
    // 30 s and a whole limit of 15 s, after 6 s both become 9,000 ms, and after 12 s both become
    // 3,000 ms.
    long left = std::numeric_limits<long>::max();
    if (deadline_) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
      // Less than a millisecond left is cut to 0 and counts as expired. Passing the 0 on would be
      // wrong, because WinHTTP takes a zero time-out as no limit.
      if (ms.count() <= 0)
        return false;
      left = static_cast<long>(ms.count());
    }
    const int connect = static_cast<int>(std::min(connect_, left));
    const int stall = static_cast<int>(std::min(stall_, left));
    // The wait for the answer's headers has a limit of its own, apart from the receive limit.
    const DWORD headers = static_cast<DWORD>(stall);
    // The four values are for name resolution, connecting, sending and receiving; the first two
    // share the connect limit, each in full.
    return ::WinHttpSetTimeouts(request, connect, connect, stall, stall) &&
           ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                              const_cast<DWORD*>(&headers), sizeof headers);
  }

 private:
  long connect_;
  long stall_;
  std::optional<Clock::time_point> deadline_;
};

// Owns a connection or request handle, for which null means none. The session is not held in one,
// because it belongs to the client and outlives the request.
class Handle {
 public:
  explicit Handle(HINTERNET h = nullptr) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_)
      ::WinHttpCloseHandle(h_);
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

// Separate from Handle because CreateFileW reports failure as INVALID_HANDLE_VALUE, not as null,
// and because files are closed by CloseHandle.
class File {
 public:
  explicit File(HANDLE h) : h_(h) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (h_ != INVALID_HANDLE_VALUE)
      ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

// Unlike wide(), this replaces what cannot be converted instead of failing, which suits its use
// for log lines and error texts only.
std::string narrow(const std::wstring& text) {
  if (text.empty())
    return {};
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                          nullptr, 0, nullptr, nullptr);
  if (bytes <= 0)
    return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), bytes,
                        nullptr, nullptr);
  return out;
}

struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring object;   // path and query as sent
  std::string loggable;  // scheme, host, port and path: a query may carry signatures
};

std::optional<Target> crackUrl(const Request& request) {
  const std::wstring url = relayWide(request.url);
  if (url.empty())
    return std::nullopt;
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUserNameLength = static_cast<DWORD>(-1);
  parts.dwPasswordLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
    return std::nullopt;
  if (parts.nScheme != INTERNET_SCHEME_HTTPS || parts.dwHostNameLength == 0 ||
      parts.dwUserNameLength != 0 || parts.dwPasswordLength != 0)
    return std::nullopt;
  Target target;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  std::wstring path(parts.lpszUrlPath ? parts.lpszUrlPath : L"", parts.dwUrlPathLength);
  std::wstring extra(parts.lpszExtraInfo ? parts.lpszExtraInfo : L"", parts.dwExtraInfoLength);
  // A fragment is never sent.
  if (auto hash = extra.find(L'#'); hash != std::wstring::npos)
    extra.erase(hash);
  // As given, or with the slash that a bare host needs.
  if (path.empty() && !request.noextraslash)
    path = L"/";
  target.object = path + extra;
  target.loggable =
      "https://" + narrow(target.host) + ":" + std::to_string(target.port) + narrow(path);
  return target;
}

// WinHTTP's own codes are not in the system's message table, so winhttp.dll is searched too. A
// code without a text gives just "WinHTTP error 12002"; otherwise the text follows after a colon.
std::string errorText(DWORD code) {
  wchar_t* message = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                           FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       ::GetModuleHandleW(L"winhttp.dll"), code, 0,
                       reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text;
  if (length > 0 && message)
    text = narrow(std::wstring(message, length));
  // FormatMessageW allocated this buffer, and LocalFree is the matching release.
  if (message)
    ::LocalFree(message);
  // System messages end in a line break, which would split the log line.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return "WinHTTP error " + std::to_string(code) + (text.empty() ? "" : ": " + text);
}

using Transfer = RequestLog;

// To be called directly after the failing call, as another API call may overwrite the thread's
// last error.
Value lastFailure(const Transfer& transfer, const char* step) {
  return failure(transfer, std::string(step) + ": " + errorText(::GetLastError()));
}

Value timedOut(const Transfer& transfer) {
  return failure(transfer, "The request took longer than its time limit");
}

// A step that ran out of time says which limit ended it. Wine reports the socket's own time-out
// (WSAETIMEDOUT) where Windows reports ERROR_WINHTTP_TIMEOUT.
Value stepFailure(const Transfer& transfer, const Limits& limits, const char* step) {
  // Read first, before any other call can change it.
  const DWORD code = ::GetLastError();
  if (code != ERROR_WINHTTP_TIMEOUT && code != WSAETIMEDOUT)
    return failure(transfer, std::string(step) + ": " + errorText(code));
  // Limits::apply cuts each step's time-out to the time left, so a step can time out because the
  // whole limit ran out. The deadline therefore has to be checked before the server is blamed.
  if (limits.passed())
    return timedOut(transfer);
  return failure(transfer, std::string(step) + ": the server took no step within the time limit (" +
                               errorText(code) + ")");
}

bool setDword(HINTERNET h, DWORD option, DWORD value) {
  return ::WinHttpSetOption(h, option, &value, sizeof value) != FALSE;
}

}  // namespace

// The session stays in the list while requests use it, so all of them must have ended before the
// client is destroyed.
RelayHttpClient::~RelayHttpClient() {
  for (void* session : idle_)
    ::WinHttpCloseHandle(static_cast<HINTERNET>(session));
}

// The client's one WinHTTP session, made on first use: WinHTTP keeps its connections open between
// the requests made through it. No agent text, no proxy unless the system names one.
void* RelayHttpClient::takeHandle() const {
  // The lock keeps two first requests from each opening a session. The list never holds more than
  // one entry here, and that entry is shared rather than taken out, unlike the handles on Linux.
  std::lock_guard lock(mutex_);
  if (idle_.empty()) {
    HINTERNET session = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session)
      return nullptr;
    idle_.push_back(session);
  }
  return idle_.front();
}

// The session is shared by all requests and closed with the client.
void RelayHttpClient::giveBack(void*) const {}

Value RelayHttpClient::request(const std::vector<Value>& arguments) const {
  Transfer transfer;
  transfer.log = &log_;
  Value refused;
  const auto request = readRequest(arguments, transfer, refused);
  if (!request)
    return refused;

  const auto target = crackUrl(*request);
  if (!target)
    return failure(transfer, "The URL is not a valid https URL");

  const wchar_t* method = request->put ? L"PUT" : request->postfields ? L"POST" : L"GET";
  logLine(transfer, "INFO", narrow(method) + " " + target->loggable);

  std::optional<File> file;
  std::uint64_t bodySize = 0;
  if (request->put && request->inputfile) {
    const std::wstring path = relayWide(*request->inputfile);
    file.emplace(path.empty() ? INVALID_HANDLE_VALUE
                              : ::CreateFileW(path.c_str(), GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    LARGE_INTEGER size{};
    if (!file->valid() || !::GetFileSizeEx(file->get(), &size))
      return failure(transfer, "The input file cannot be read");
    bodySize = static_cast<std::uint64_t>(size.QuadPart);
    // WinHttpSendRequest takes the length in 32 bits.
    if (bodySize >= MAXDWORD)
      return failure(transfer, "The input file is too large");
  } else if (request->postfields) {
    bodySize = request->postfields->size();
    if (bodySize >= MAXDWORD)
      return failure(transfer, "The request body is too large");
  }

  const Limits limits(request->timeoutMs);
  HINTERNET session = static_cast<HINTERNET>(takeHandle());
  if (!session)
    return lastFailure(transfer, "WinHttpOpen");
  Handle connection(::WinHttpConnect(session, target->host.c_str(), target->port, 0));
  if (!connection)
    return lastFailure(transfer, "WinHttpConnect");
  Handle handle(::WinHttpOpenRequest(
      connection.get(), method, target->object.c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES,
      WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
  if (!handle)
    return lastFailure(transfer, "WinHttpOpenRequest");
  // Certificates are checked as WinHTTP always does (no SECURITY_FLAG_IGNORE_* ever); no
  // redirects, no cookies, no automatic authentication.
  if (!setDword(handle.get(), WINHTTP_OPTION_REDIRECT_POLICY,
                WINHTTP_OPTION_REDIRECT_POLICY_NEVER) ||
      !setDword(
          handle.get(), WINHTTP_OPTION_DISABLE_FEATURE,
          WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION))
    return lastFailure(transfer, "WinHttpSetOption");

  for (const auto& header : request->headers) {
    const std::wstring line = relayWide(header.name + ": " + header.value);
    if (line.empty() ||
        !::WinHttpAddRequestHeaders(handle.get(), line.c_str(), static_cast<DWORD>(line.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD))
      return failure(transfer, "A request header cannot be sent");
    logHeaderBlock(transfer, ">", header.name + ": " + header.value);
  }

  const auto started = Clock::now();
  void* inlineBody = request->postfields ? const_cast<char*>(request->postfields->data()) : nullptr;
  const DWORD inlineLength = request->postfields ? static_cast<DWORD>(bodySize) : 0;
  if (!limits.apply(handle.get()))
    return timedOut(transfer);
  if (!::WinHttpSendRequest(handle.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, inlineBody,
                            inlineLength, static_cast<DWORD>(bodySize), 0))
    return stepFailure(transfer, limits, "WinHttpSendRequest");

  std::uint64_t sent = request->postfields ? bodySize : 0;
  if (file) {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[65536]);
    if (!buffer)
      return failure(transfer, "out of memory");
    while (sent < bodySize) {
      DWORD got = 0;
      if (!::ReadFile(file->get(), buffer.get(), 65536, &got, nullptr))
        return failure(transfer, "The input file cannot be read");
      if (got == 0)
        return failure(transfer, "The input file became shorter while it was sent");
      got = static_cast<DWORD>(std::min<std::uint64_t>(got, bodySize - sent));
      DWORD written = 0;
      if (!limits.apply(handle.get()))
        return timedOut(transfer);
      if (!::WinHttpWriteData(handle.get(), buffer.get(), got, &written))
        return stepFailure(transfer, limits, "WinHttpWriteData");
      if (written != got)
        return failure(transfer, "WinHttpWriteData: the body was taken in part");
      sent += written;
    }
  }

  if (!limits.apply(handle.get()))
    return timedOut(transfer);
  if (!::WinHttpReceiveResponse(handle.get(), nullptr))
    return stepFailure(transfer, limits, "WinHttpReceiveResponse");
  DWORD code = 0;
  DWORD codeSize = sizeof code;
  if (!::WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &codeSize,
                             WINHTTP_NO_HEADER_INDEX))
    return lastFailure(transfer, "WinHttpQueryHeaders");

  std::string body;
  for (;;) {
    DWORD available = 0;
    if (!limits.apply(handle.get()))
      return timedOut(transfer);
    if (!::WinHttpQueryDataAvailable(handle.get(), &available))
      return stepFailure(transfer, limits, "WinHttpQueryDataAvailable");
    if (available == 0)
      break;
    if (body.size() + available > kMaxAnswerBytes)
      return failure(transfer, answerTooLarge());
    const std::size_t at = body.size();
    try {
      body.resize(at + available);
    } catch (const std::bad_alloc&) {
      return failure(transfer, "out of memory");
    }
    DWORD read = 0;
    if (!::WinHttpReadData(handle.get(), body.data() + at, available, &read))
      return stepFailure(transfer, limits, "WinHttpReadData");
    body.resize(at + read);
  }

  const auto elapsed = std::chrono::duration<double>(Clock::now() - started);
  return answered(transfer, static_cast<long>(code), elapsed.count(), sent, std::move(body));
}
