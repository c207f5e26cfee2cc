// The bus's HTTP interface on Windows, over WinHTTP with the same limits as on Linux.
#include <windows.h>
// After windows.h, which it needs.
#include <winhttp.h>

#include <algorithm>
#include <atomic>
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
  explicit Limits(long wholeMs)
      : connect_(limitFromEnvironment("WKRELAY_CONNECT_TIMEOUT_MS", kConnectTimeoutMs)),
        stall_(limitFromEnvironment("WKRELAY_STALL_TIMEOUT_MS", kStallTimeoutMs)) {
    if (wholeMs > 0)
      deadline_ = Clock::now() + std::chrono::milliseconds(wholeMs);
  }
  bool passed() const { return deadline_ && Clock::now() >= *deadline_; }
  // Sets the next step's limits on the request; false when no time is left.
  bool apply(HINTERNET request) const {
    long left = std::numeric_limits<long>::max();
    if (deadline_) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
      if (ms.count() <= 0)
        return false;
      left = static_cast<long>(ms.count());
    }
    const int connect = static_cast<int>(std::min(connect_, left));
    const int stall = static_cast<int>(std::min(stall_, left));
    // The wait for the answer's headers has a limit of its own, apart from the receive limit.
    const DWORD headers = static_cast<DWORD>(stall);
    return ::WinHttpSetTimeouts(request, connect, connect, stall, stall) &&
           ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                              const_cast<DWORD*>(&headers), sizeof headers);
  }

 private:
  long connect_;
  long stall_;
  std::optional<Clock::time_point> deadline_;
};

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
  void reset(HINTERNET h = nullptr) {
    if (h_)
      ::WinHttpCloseHandle(h_);
    h_ = h;
  }

 private:
  HINTERNET h_;
};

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
  if (message)
    ::LocalFree(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return "WinHTTP error " + std::to_string(code) + (text.empty() ? "" : ": " + text);
}

using Transfer = RequestLog;

Value lastFailure(const Transfer& transfer, const char* step) {
  return failure(transfer, std::string(step) + ": " + errorText(::GetLastError()));
}

Value timedOut(const Transfer& transfer) {
  return failure(transfer, "The request took longer than its time limit");
}

// A step that ran out of time says which limit ended it. Wine reports the socket's own time-out
// (WSAETIMEDOUT) where Windows reports ERROR_WINHTTP_TIMEOUT.
Value stepFailure(const Transfer& transfer, const Limits& limits, const char* step) {
  const DWORD code = ::GetLastError();
  if (code != ERROR_WINHTTP_TIMEOUT && code != WSAETIMEDOUT)
    return failure(transfer, std::string(step) + ": " + errorText(code));
  if (limits.passed())
    return timedOut(transfer);
  return failure(transfer, std::string(step) + ": the server took no step within the time limit (" +
                               errorText(code) + ")");
}

bool setDword(HINTERNET h, DWORD option, DWORD value) {
  return ::WinHttpSetOption(h, option, &value, sizeof value) != FALSE;
}

bool setPointer(HINTERNET h, DWORD option, void* value) {
  DWORD_PTR pointer = reinterpret_cast<DWORD_PTR>(value);
  return ::WinHttpSetOption(h, option, &pointer, sizeof pointer) != FALSE;
}

// The reasons of a failed TLS handshake, into the DWORD the request's context names.
void CALLBACK secureFailureCallback(HINTERNET, DWORD_PTR context, DWORD status, void* information,
                                    DWORD length) {
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context != 0 && information != nullptr &&
      length >= sizeof(DWORD))
    *reinterpret_cast<DWORD*>(context) = *static_cast<DWORD*>(information);
}

// TLS 1.2 and 1.3 only; systems without TLS 1.3 in WinHTTP (before Windows 11) refuse the flag.
bool limitProtocols(HINTERNET session) {
  return setDword(session, WINHTTP_OPTION_SECURE_PROTOCOLS,
                  WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3) ||
         setDword(session, WINHTTP_OPTION_SECURE_PROTOCOLS, WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2);
}

// Whether the session finds the proxy itself (Windows 8.1 and later: the user's settings, WPAD
// and PAC); otherwise each request asks the user's Internet Options.
std::atomic<bool> automaticProxy{false};

// Set once a revocation server could not be reached: later requests of the process go without
// the check rather than fail and repeat their handshake each time.
std::atomic<bool> revocationUnreachable{false};

// A session that finds its proxy as the user's browser does.
HINTERNET openSession() {
  HINTERNET session = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  automaticProxy = session != nullptr;
  if (!session)
    session = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  if (session && !limitProtocols(session)) {
    ::WinHttpCloseHandle(session);
    return nullptr;
  }
  return session;
}

class IeProxyConfig {
 public:
  IeProxyConfig() { valid_ = ::WinHttpGetIEProxyConfigForCurrentUser(&config_) != FALSE; }
  IeProxyConfig(const IeProxyConfig&) = delete;
  IeProxyConfig& operator=(const IeProxyConfig&) = delete;
  ~IeProxyConfig() {
    for (LPWSTR text : {config_.lpszAutoConfigUrl, config_.lpszProxy, config_.lpszProxyBypass})
      if (text)
        ::GlobalFree(text);
  }
  bool valid() const { return valid_; }
  const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& get() const { return config_; }

 private:
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config_{};
  bool valid_ = false;
};

// Without the automatic session: the user's Internet Options, their PAC file or WPAD first, then
// their named proxy. False when a PAC file or WPAD was asked for and gave no answer.
bool useProxyFor(HINTERNET session, HINTERNET request, const std::wstring& url) {
  if (automaticProxy)
    return true;
  const IeProxyConfig ie;
  if (!ie.valid())
    return true;
  const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& config = ie.get();
  if (config.fAutoDetect || config.lpszAutoConfigUrl) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (config.lpszAutoConfigUrl) {
      options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = config.lpszAutoConfigUrl;
    } else {
      options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (::WinHttpGetProxyForUrl(session, url.c_str(), &options, &info)) {
      const bool set = ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
      if (info.lpszProxy)
        ::GlobalFree(info.lpszProxy);
      if (info.lpszProxyBypass)
        ::GlobalFree(info.lpszProxyBypass);
      return set;
    }
    if (!config.lpszProxy)
      return false;
  }
  if (config.lpszProxy) {
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = config.lpszProxy;
    info.lpszProxyBypass = config.lpszProxyBypass;
    return ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info) != FALSE;
  }
  return true;
}

// The signed-in user's credentials (null name and password) for the proxy, by Negotiate or NTLM;
// the logon policy is lowered for this request alone, whose peer is now the proxy.
bool answerProxy(HINTERNET request) {
  DWORD schemes = 0;
  DWORD first = 0;
  DWORD target = 0;
  if (!::WinHttpQueryAuthSchemes(request, &schemes, &first, &target) ||
      target != WINHTTP_AUTH_TARGET_PROXY)
    return false;
  const DWORD scheme = (schemes & WINHTTP_AUTH_SCHEME_NEGOTIATE) ? WINHTTP_AUTH_SCHEME_NEGOTIATE
                       : (schemes & WINHTTP_AUTH_SCHEME_NTLM)    ? WINHTTP_AUTH_SCHEME_NTLM
                                                                 : 0;
  return scheme != 0 &&
         setDword(request, WINHTTP_OPTION_AUTOLOGON_POLICY, WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW) &&
         ::WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr,
                                 nullptr) != FALSE;
}

}  // namespace

RelayHttpClient::~RelayHttpClient() {
  for (void* session : idle_)
    ::WinHttpCloseHandle(static_cast<HINTERNET>(session));
}

// The client's one WinHTTP session, made on first use: WinHTTP keeps its connections open between
// the requests made through it. No agent text; the proxy as the user's browser finds it.
void* RelayHttpClient::takeHandle() const {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) {
    HINTERNET session = openSession();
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
  // Revocation is checked; where its server cannot be reached (WinHTTP's "revocation failed",
  // not "revoked") the request is made once more without the check, as browsers do.
  bool checkRevocation = !revocationUnreachable;
  bool proxyCredentials = false;
  Handle handle;
  DWORD code = 0;
  std::uint64_t sent = 0;
  const auto started = Clock::now();
  for (int attempt = 0;; ++attempt) {
    if (attempt == 3)
      return failure(transfer, "The request was refused after its proxy and revocation retries");
    if (!handle) {
      handle.reset(::WinHttpOpenRequest(
          connection.get(), method, target->object.c_str(), nullptr, WINHTTP_NO_REFERER,
          WINHTTP_DEFAULT_ACCEPT_TYPES,
          WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
      if (!handle)
        return lastFailure(transfer, "WinHttpOpenRequest");
      // Certificates are checked as WinHTTP always does (no SECURITY_FLAG_IGNORE_* ever); no
      // redirects, no cookies, and no authentication but the proxy's, answered below.
      if (!setDword(handle.get(), WINHTTP_OPTION_REDIRECT_POLICY,
                    WINHTTP_OPTION_REDIRECT_POLICY_NEVER) ||
          !setDword(
              handle.get(), WINHTTP_OPTION_DISABLE_FEATURE,
              WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION))
        return lastFailure(transfer, "WinHttpSetOption");
      if (checkRevocation &&
          !setDword(handle.get(), WINHTTP_OPTION_ENABLE_FEATURE, WINHTTP_ENABLE_SSL_REVOCATION))
        return lastFailure(transfer, "WinHttpSetOption");
      ::WinHttpSetStatusCallback(handle.get(), secureFailureCallback,
                                 WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
      if (!useProxyFor(session, handle.get(), relayWide(request->url)))
        logLine(transfer, "INFO", "No proxy could be found for the request; it goes direct");
      for (const auto& header : request->headers) {
        const std::wstring line = relayWide(header.name + ": " + header.value);
        if (line.empty() ||
            !::WinHttpAddRequestHeaders(handle.get(), line.c_str(), static_cast<DWORD>(line.size()),
                                        WINHTTP_ADDREQ_FLAG_ADD))
          return failure(transfer, "A request header cannot be sent");
        if (attempt == 0)
          logHeaderBlock(transfer, ">", header.name + ": " + header.value);
      }
    }
    DWORD secureFlags = 0;
    setPointer(handle.get(), WINHTTP_OPTION_CONTEXT_VALUE, &secureFlags);

    void* inlineBody =
        request->postfields ? const_cast<char*>(request->postfields->data()) : nullptr;
    const DWORD inlineLength = request->postfields ? static_cast<DWORD>(bodySize) : 0;
    if (!limits.apply(handle.get()))
      return timedOut(transfer);
    const char* step = "WinHttpSendRequest";
    bool ok = ::WinHttpSendRequest(handle.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, inlineBody,
                                   inlineLength, static_cast<DWORD>(bodySize), 0) != FALSE;
    sent = request->postfields ? bodySize : 0;
    if (ok && file) {
      LARGE_INTEGER start{};
      if (!::SetFilePointerEx(file->get(), start, nullptr, FILE_BEGIN))
        return failure(transfer, "The input file cannot be read");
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
    if (ok) {
      if (!limits.apply(handle.get()))
        return timedOut(transfer);
      step = "WinHttpReceiveResponse";
      ok = ::WinHttpReceiveResponse(handle.get(), nullptr) != FALSE;
    }
    if (!ok) {
      const DWORD failed = ::GetLastError();
      // Wine reports a revocation check it cannot make as a channel error, with no reasons.
      const bool revocationUnknown =
          (failed == ERROR_WINHTTP_SECURE_FAILURE &&
           secureFlags == WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) ||
          (failed == ERROR_WINHTTP_SECURE_CHANNEL_ERROR &&
           (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) == 0);
      if (checkRevocation && revocationUnknown) {
        logLine(transfer, "INFO",
                "The certificate's revocation server cannot be reached; sent again without "
                "the revocation check");
        checkRevocation = false;
        revocationUnreachable = true;
        handle.reset();
        continue;
      }
      ::SetLastError(failed);
      return stepFailure(transfer, limits, step);
    }
    DWORD codeSize = sizeof code;
    if (!::WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &code, &codeSize,
                               WINHTTP_NO_HEADER_INDEX))
      return lastFailure(transfer, "WinHttpQueryHeaders");
    // A proxy that asks for credentials gets the signed-in user's, once, by Negotiate or NTLM,
    // never a server: the automatic answer is left off for those.
    if (code == HTTP_STATUS_PROXY_AUTH_REQ && !proxyCredentials) {
      proxyCredentials = true;
      if (answerProxy(handle.get())) {
        logLine(transfer, "INFO", "The proxy asks for credentials; sent again with the user's");
        continue;
      }
    }
    break;
  }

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
