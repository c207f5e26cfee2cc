// The devserver's endpoints, scenario answers, request record and upload store over HTTPS.
#include "DevServer.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

namespace devserver {
namespace {

using nlohmann::json;

constexpr const char* kRedirectedPrefix = "moved-";
constexpr time_t kKeepAliveSeconds = 5;
constexpr std::size_t kThreads = 64;

// Good for one digest: hex() finalizes the context, so no update may follow it. The object owns
// the context, and a copy would free it twice.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, digest, &len);
    return toHex(digest, len);
  }
  // Writes the high half of each byte first, so 0xa7 becomes "a7". It is static because randomHex
  // uses it without hashing anything.
  static std::string toHex(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
      out += digits[data[i] >> 4];
      out += digits[data[i] & 0xf];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Closes the descriptor on every way out of a scope. A negative number, as a failed open returns,
// is kept but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// write may take less than it was given: if 4096 of 65536 bytes go out, the loop continues with
// the remaining 61440. A signal before any data was written is retried; other errors end it with
// part of the data possibly written.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 0x7f may be, hence the cast
  // to unsigned char.
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Lets a test check which token was sent without the token being written anywhere.
std::string maskAuthorization(const std::string& value) {
  static const std::string bearer = "Bearer ";
  // For "Bearer abc" only "abc" is hashed, so a test can compare with the hash of the token it
  // expects. Any other value, including a differently spelled "bearer", is hashed whole.
  if (value.compare(0, bearer.size(), bearer) == 0) {
    const std::string token = value.substr(bearer.size());
    return "Bearer sha256:" + sha256Hex(token.data(), token.size());
  }
  return "sha256:" + sha256Hex(value.data(), value.size());
}

// The search resumes after the inserted text, so a replacement that contains the placeholder is
// not expanded again. The searched text must not be empty.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// Without Content-Length or chunked encoding a request has no body.
bool declaresBody(const httplib::Request& req) {
  return req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
}

// Collects the whole body in memory, which suits the small API requests; uploads go through
// handleUpload instead. The declaresBody check comes before the reader is called because reading
// an undeclared body would wait for the connection to close.
std::string readBody(const httplib::Request& req, const httplib::ContentReader* reader) {
  if (!reader || !declaresBody(req))
    return req.body;
  std::string body;
  (*reader)([&body](const char* data, std::size_t size) {
    body.append(data, size);
    return true;
  });
  return body;
}

const char* const notFoundPage =
    "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
    "<body><h1>Not Found</h1><p>The requested URL was not found on this "
    "server.</p></body></html>\n";

}  // namespace

std::string sha256Hex(const void* data, std::size_t size) {
  Sha256 sha;
  sha.update(data, size);
  return sha.hex();
}

// Returns two characters per byte, so randomHex(12) gives 24.
std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return Sha256::toHex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

DevServer::DevServer(DevServerConfig config) : config_(std::move(config)) {
  // Refers to the member, since the parameter has already been moved from.
  const std::string& a = config_.listenAddress;
  if (!config_.publicHost.empty())
    publicHost_ = config_.publicHost;
  else if (a.empty() || a == "0.0.0.0" || a == "::")
    publicHost_ = "127.0.0.1";
  else if (a.find(':') != std::string::npos)
    publicHost_ = "[" + a + "]";
  else
    publicHost_ = a;
}

DevServer::~DevServer() {
  if (recordStream_)
    std::fclose(recordStream_);
}

// Must succeed before run(). It opens the record file, loads the certificate, sets the limits and
// routes, and claims the port last. Generated URLs need port_, so they are valid only after this
// returns.
std::optional<int> DevServer::bind(std::string& error) {
  if (!config_.recordFile.empty()) {
    // Append mode keeps the lines of earlier runs, and "e" keeps child processes from inheriting
    // the file.
    recordStream_ = std::fopen(config_.recordFile.c_str(), "ae");
    if (!recordStream_) {
      error = "cannot open record file " + config_.recordFile.string();
      return std::nullopt;
    }
  }
  server_ = std::make_unique<httplib::SSLServer>(config_.certFile.c_str(), config_.keyFile.c_str());
  if (!server_->is_valid()) {
    error = "cannot load certificate " + config_.certFile.string() + " or key " +
            config_.keyFile.string();
    return std::nullopt;
  }
  // The wait for a connection's next request is also the wait for its first one, which comes only
  // after the client has checked the certificate: the first check of a process takes over a
  // second under Wine. Stopping does not wait for idle connections (stop()).
  server_->set_keep_alive_timeout(kKeepAliveSeconds);
  // Services keep a connection for many requests; the library's default of five would have every
  // client measured here make a new TLS connection every few requests.
  server_->set_keep_alive_max_count(1000);
  // Each open connection holds a thread while it waits; enough of them that clients keeping
  // connections open never make a new one wait for a free thread.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // Runs before a request is routed and notes its connection so that stop() can end it. The set
  // absorbs repeated requests on one connection. Returning Unhandled lets the normal routes go on.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    if (req.ssl) {
      std::lock_guard lock(stopMutex_);
      if (const int fd = SSL_get_fd(req.ssl); fd >= 0)
        connections_.insert(fd);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The status line and the body go out in separate writes; without this, Nagle holds the body
  // until the client's delayed ACK, adding ~40 ms to every answer and to every client measured.
  server_->set_tcp_nodelay(true);
  installRoutes();
  // With port 0 the system picks a free port and the call returns it. The other call only reports
  // success, so its result is turned into the configured port or -1 to share the check below.
  if (config_.port == 0) {
    port_ = server_->bind_to_any_port(config_.listenAddress);
  } else {
    port_ = server_->bind_to_port(config_.listenAddress, config_.port) ? config_.port : -1;
  }
  if (port_ <= 0) {
    error = "cannot listen on " + config_.listenAddress + " port " + std::to_string(config_.port);
    return std::nullopt;
  }
  return port_;
}

// Blocks while the server is serving. Without a prior bind() there is no server and it returns
// false.
bool DevServer::run() {
  return server_ && server_->listen_after_bind();
}

void DevServer::stop() {
  {
    // The flag is set under the same mutex that delay() holds while it tests it, so a waiting
    // handler cannot miss the wake-up. Shutting the sockets down also releases handlers that are
    // blocked reading or writing.
    std::lock_guard lock(stopMutex_);
    stopping_ = true;
    // A number may by now belong to a later connection: that one is ended as well, as it should.
    for (const int fd : connections_)
      ::shutdown(fd, SHUT_RDWR);
  }
  stopCv_.notify_all();
  if (server_)
    server_->stop();
}

void DevServer::installRoutes() {
  using httplib::ContentReader;
  using httplib::Request;
  using httplib::Response;
  auto& s = *server_;

  // Every route that may carry a body takes a content reader: httplib on its own waits for the
  // connection to close when a POST has neither Content-Length nor chunked encoding.
  const auto api = [this](const std::string& key) {
    // The key is captured by value because the handler outlives the call that created it.
    return [this, key](const Request& req, Response& res) { handleApi(req, res, nullptr, key); };
  };
  const auto apiWithBody = [this](const std::string& key) {
    return [this, key](const Request& req, Response& res, const ContentReader& reader) {
      handleApi(req, res, &reader, key);
    };
  };
  s.Get("/api/mobile/v2/registration_servers", api("registration_servers"));
  s.Get("/api/desktop/v2/login", api("login"));
  s.Post("/api/desktop/v2/token", apiWithBody("token"));
  s.Post("/api/my_prints/v1/upload_target", apiWithBody("upload_target"));
  s.Get("/api/session/user_info", api("user_info"));
  s.Get("/signin", [this](const Request& req, Response& res) { handleSignIn(req, res); });

  // Bodies of uploads are streamed to disk, never held whole in memory.
  static const char* const uploadPath = R"(/upload/([A-Za-z0-9_-]{1,128}))";
  const auto streamed = [this](const Request& req, Response& res, const ContentReader& reader) {
    handleUpload(req, res, &reader);
  };
  // A null reader tells handleUpload that there is no body to store, so these methods create no
  // file.
  const auto bodiless = [this](const Request& req, Response& res) {
    handleUpload(req, res, nullptr);
  };
  s.Put(uploadPath, streamed);
  s.Post(uploadPath, streamed);
  s.Patch(uploadPath, streamed);
  s.Delete(uploadPath, bodiless);
  s.Get(uploadPath, bodiless);
  s.Options(uploadPath, bodiless);

  // httplib tries the patterns in the order they were registered, so the catch-all has to come
  // after the specific routes; placed earlier it would answer their requests with 404.
  static const char* const anything = R"(.*)";
  const auto unknown = [this](const Request& req, Response& res) {
    handleUnknown(req, res, nullptr);
  };
  const auto unknownWithBody = [this](const Request& req, Response& res,
                                      const ContentReader& reader) {
    handleUnknown(req, res, &reader);
  };
  s.Get(anything, unknown);
  s.Post(anything, unknownWithBody);
  s.Put(anything, unknownWithBody);
  s.Patch(anything, unknownWithBody);
  s.Delete(anything, unknown);
  s.Options(anything, unknown);
}

// Two outcomes must be kept apart: no value means that the scenario is malformed and the request
// gets a 500, while an empty object means that nothing is configured and the defaults apply.
std::optional<json> DevServer::scenarioEntry(const std::string& key, const httplib::Request& req,
                                             const std::string& body) const {
  if (config_.scenarioFile.empty())
    return json::object();
  // Read anew for each request, so a test can change the scenario while the server runs.
  std::ifstream in(config_.scenarioFile);
  if (!in)
    return json::object();  // no file: the defaults
  // The last argument turns exceptions off; a syntax error yields a discarded value instead.
  json scenario = json::parse(in, nullptr, false);
  if (scenario.is_discarded() || !scenario.is_object())
    return std::nullopt;
  const auto it = scenario.find(key);
  if (it == scenario.end())
    return json::object();
  if (!it->is_object())
    return std::nullopt;
  // Limits the entry to requests whose target (path and query) or body contains the text. With
  // "scheme=quorvel", a login for another scheme gets the default answer. Uploads pass an empty
  // body, so for them just the target can match.
  if (const auto when = it->find("when_contains"); when != it->end()) {
    if (!when->is_string())
      return std::nullopt;
    const std::string& text = when->get_ref<const std::string&>();
    if (req.target.find(text) == std::string::npos && body.find(text) == std::string::npos)
      return json::object();
  }
  return *it;
}

void DevServer::scenarioError(httplib::Response& res) {
  std::cerr << "devserver: scenario file " << config_.scenarioFile
            << " is not a JSON object of objects\n";
  res.status = 500;
  res.set_content("devserver: unreadable scenario file\n", "text/plain");
}

std::string DevServer::baseUrl() const {
  return "https://" + publicHost_ + ":" + std::to_string(port_);
}

std::string DevServer::freshUploadUrl() const {
  return baseUrl() + "/upload/" + randomHex(12);
}

// uploadId is filled on first use and then kept. The caller passes the same string for the body
// and the Location header, so both name one upload target within an answer and a different one in
// the next.
std::string DevServer::replacePlaceholders(std::string text, std::string& uploadId) const {
  // {upload_id} lets a client that must name the host differently (as "localhost") still get a
  // fresh upload target per answer.
  if (text.find("{upload_url}") != std::string::npos ||
      text.find("{upload_id}") != std::string::npos) {
    if (uploadId.empty())
      uploadId = randomHex(12);
    replaceAll(text, "{upload_url}", baseUrl() + "/upload/" + uploadId);
    replaceAll(text, "{upload_id}", uploadId);
  }
  replaceAll(text, "{port}", std::to_string(port_));
  return text;
}

// Walks arrays and objects and replaces inside strings, including object keys. Numbers, booleans
// and null pass through unchanged.
json DevServer::replacePlaceholders(const json& value, std::string& uploadId) const {
  if (value.is_string())
    return replacePlaceholders(value.get<std::string>(), uploadId);
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value)
      out.push_back(replacePlaceholders(v, uploadId));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : value.items())
      out[replacePlaceholders(k, uploadId)] = replacePlaceholders(v, uploadId);
    return out;
  }
  return value;
}

// Returns null for a key without a default, which answer() turns into an empty body. Each call for
// "upload_target" draws a new id.
json DevServer::defaultJson(const std::string& key) {
  const std::string host = publicHost_ + ":" + std::to_string(port_);
  // nlohmann::json reads a braced list of pairs that start with a string as an object, so the two
  // server entries become members of one object, not an array.
  if (key == "registration_servers")
    return {{"data", {{"servers", {{"US", host}, {"EU", "eu.example.test"}}}}}};
  if (key == "upload_target")
    return {{"data", {{"type", "url"}, {"method", "PUT"}, {"url", freshUploadUrl()}}}};
  if (key == "user_info")
    return {{"data", {{"email", "user@example.test"}}}};
  return nullptr;
}

// Returns whether the server is still running, also when no delay is set, so callers can give up
// on a request during shutdown. Values that are not positive numbers are ignored and fractions are
// cut off: 1500.7 waits 1500 ms.
bool DevServer::delay(const json& entry) {
  const auto it = entry.is_object() ? entry.find("delay_ms") : entry.end();
  if (entry.is_object() && it != entry.end() && it->is_number() && it->get<double>() > 0) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long long>(it->get<double>()));
    std::unique_lock lock(stopMutex_);
    // The predicate covers both early wake-ups without a stop and a stop that came before the wait
    // began.
    stopCv_.wait_until(lock, until, [this] { return stopping_; });
  }
  // The lock above ended with its block. Still holding it here would deadlock, since the mutex is
  // not recursive.
  std::lock_guard lock(stopMutex_);
  return !stopping_;
}

void DevServer::dropConnection(const httplib::Request& req) {
  // Shutting the socket down under the TLS layer makes httplib's own reply fail, so the client
  // sees the connection closed without any answer.
  if (req.ssl) {
    const int fd = SSL_get_fd(req.ssl);
    // shutdown ends the traffic but leaves the descriptor open. httplib still owns it and closes
    // it; closing it here could hit an unrelated connection that reused the number.
    if (fd >= 0)
      ::shutdown(fd, SHUT_RDWR);
  }
}

// Builds the reply from the entry, with "json" taking precedence over "body" and both over the
// default. "status" and "content_type" apply whichever body was chosen, so an entry with just a
// status keeps the default body.
void DevServer::answer(httplib::Response& res, int defaultStatus, const json& entry,
                       const json& defaultBody) {
  // Shared by every placeholder of this answer, so the body and the Location header agree.
  std::string uploadId;
  int status = defaultStatus;
  if (entry.is_object()) {
    if (const auto it = entry.find("status"); it != entry.end() && it->is_number_integer())
      status = it->get<int>();
  }
  std::string body;
  std::string contentType;
  if (entry.is_object() && entry.contains("json")) {
    body = replacePlaceholders(entry.at("json"), uploadId).dump();
    contentType = "application/json";
  } else if (entry.is_object() && entry.contains("body")) {
    const json& b = entry.at("body");
    // A value that is not a string is turned into JSON text before its placeholders are replaced.
    // It still gets the HTML type unless the entry sets "content_type".
    body = replacePlaceholders(b.is_string() ? b.get<std::string>() : b.dump(), uploadId);
    contentType = "text/html; charset=utf-8";
  } else if (!defaultBody.is_null()) {
    body = defaultBody.dump();
    contentType = "application/json";
  }
  // Comes after the body has been chosen, so that it overrides the type picked there.
  if (entry.is_object()) {
    if (const auto it = entry.find("content_type"); it != entry.end() && it->is_string())
      contentType = it->get<std::string>();
  }
  res.status = status;
  if (entry.is_object()) {
    if (const auto it = entry.find("location"); it != entry.end() && it->is_string())
      res.set_header("Location", replacePlaceholders(it->get<std::string>(), uploadId));
  }
  // Replaces any body chosen above, while the status and Location header still apply.
  if (entry.is_object() && entry.value("endless", false)) {
    // Blanks without end, until the client gives up or the server stops.
    res.set_chunked_content_provider(contentType.empty() ? "application/json" : contentType,
                                     [this](std::size_t, httplib::DataSink& sink) {
                                       // One block of 65,536 blanks, built once and shared by all
                                       // endless answers.
                                       static const std::string chunk(64 * 1024, ' ');
                                       {
                                         std::lock_guard lock(stopMutex_);
                                         // Returning false ends the transfer. Checking before each
                                         // chunk keeps an endless answer from holding up the
                                         // shutdown.
                                         if (stopping_)
                                           return false;
                                       }
                                       return sink.write(chunk.data(), chunk.size());
                                     });
    return;
  }
  // set_content also sets the Content-Type header, so an answer without a type stores its body
  // directly and sends no such header.
  if (contentType.empty())
    res.body = std::move(body);
  else
    res.set_content(std::move(body), contentType.c_str());
}

// The scenario entry of a request, or none once the request has been answered: by a broken
// scenario, a delay cut short or a dropped connection.
std::optional<json> DevServer::answerableEntry(const httplib::Request& req, httplib::Response& res,
                                               const std::string& key, const std::string& body) {
  std::optional<json> entry = scenarioEntry(key, req, body);
  if (!entry) {
    scenarioError(res);
    return std::nullopt;
  }
  // The delay comes before the drop, so an entry with both keeps the client waiting and then
  // closes the connection.
  if (!delay(*entry)) {
    res.status = 503;
    return std::nullopt;
  }
  if (entry->value("drop", false)) {
    dropConnection(req);
    // httplib still tries to send a reply after the handler returns; the attempt fails on the
    // socket shut down above.
    res.status = 500;
    return std::nullopt;
  }
  return entry;
}

void DevServer::handleApi(const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader* reader, const std::string& key) {
  const std::string body = readBody(req, reader);
  // Recorded before the scenario is consulted, so requests that end in an error, a delay or a
  // dropped connection are in the record too.
  record(req, body, body.size(), sha256Hex(body.data(), body.size()));
  const std::optional<json> entry = answerableEntry(req, res, key, body);
  if (!entry)
    return;
  // Only a configured body bypasses the sign-in logic. A login entry that holds just a status or a
  // delay still creates a sign-in and returns its code.
  const bool overridden = entry->contains("json") || entry->contains("body");
  if (key == "login" && !overridden)
    answerLogin(req, res, *entry);
  else if (key == "token" && !overridden)
    answerToken(req, res, *entry);
  else
    answer(res, key == "upload_target" ? 201 : 200, *entry, defaultJson(key));
}

// First step of the sign-in. The caller gets one code now, the second arrives through the redirect
// from /signin, and answerToken wants both. The request id in login_url links the browser's visit
// to this entry.
void DevServer::answerLogin(const httplib::Request& req, httplib::Response& res,
                            const json& entry) {
  const std::string scheme = req.get_param_value("scheme");
  if (scheme != "printdriverregistration" && scheme != "quorvel" && scheme != "vaporprint") {
    answer(res, 400, entry, json{{"error", "unsupported scheme"}});
    return;
  }
  const std::string id = randomHex(12);
  SignIn signIn{"eph-" + randomHex(12), "c2-" + randomHex(12), scheme};
  // Built before the emplace below moves signIn away, since it still reads code1.
  const json body = {
      {"data", {{"code", signIn.code1}, {"login_url", baseUrl() + "/signin?request=" + id}}}};
  {
    // Held just for the insertion; requests run on many threads and share this map.
    std::lock_guard lock(signInMutex_);
    signIns_.emplace(id, std::move(signIn));
  }
  answer(res, 200, entry, body);
}

void DevServer::answerToken(const httplib::Request& req, httplib::Response& res,
                            const json& entry) {
  const std::string code1 = req.get_param_value("code");
  const std::string code2 = req.get_param_value("code2");
  bool issued = false;
  {
    std::lock_guard lock(signInMutex_);
    for (auto it = signIns_.begin(); it != signIns_.end(); ++it) {
      // The map is keyed by request id, which a token request does not carry, so the entries are
      // searched one by one. Both codes must belong to the same entry, and an empty first code
      // matches nothing.
      if (!code1.empty() && it->second.code1 == code1 && it->second.code2 == code2) {
        // Finding and erasing happen under one lock, so two simultaneous requests cannot both
        // redeem a pair. The iterator is invalid afterwards, which makes the break necessary.
        signIns_.erase(it);  // a pair is exchanged once
        issued = true;
        break;
      }
    }
  }
  if (!issued) {
    // Covers a pair that was never issued, one already exchanged and a mix of two sign-ins. The
    // entry's "status" still replaces the 400.
    answer(res, 400, entry, json{{"error", "unknown code pair"}});
    return;
  }
  answer(res, 200, entry, json{{"data", {{"token", "tok-" + randomHex(16)}}}});
}

void DevServer::handleSignIn(const httplib::Request& req, httplib::Response& res) {
  record(req, std::string(), 0, sha256Hex("", 0));
  const std::optional<json> entry = answerableEntry(req, res, "signin", std::string());
  if (!entry)
    return;
  // Any of these three answers the request without looking up the sign-in. A "location" on its own
  // does not: it replaces the redirect template further down.
  if (entry->contains("json") || entry->contains("body") || entry->contains("status")) {
    answer(res, 200, *entry, nullptr);
    return;
  }
  std::optional<SignIn> signIn;
  {
    std::lock_guard lock(signInMutex_);
    // Copied under the lock and left in the map, because answerToken needs the entry afterwards.
    // Loading the page again gives the same code.
    if (const auto it = signIns_.find(req.get_param_value("request")); it != signIns_.end())
      signIn = it->second;
  }
  if (!signIn) {
    res.status = 404;
    res.set_content("<html><body>No such sign-in request</body></html>", "text/html");
    return;
  }
  // The provider's sign-in is taken as done: back to the application through its scheme.
  std::string location = entry->value("location", "{scheme}://desktop_registration?code={code}");
  replaceAll(location, "{scheme}", signIn->scheme);
  replaceAll(location, "{code}", signIn->code2);
  replaceAll(location, "{port}", std::to_string(port_));
  res.status = 302;
  res.set_header("Location", location);
  res.set_content("<html><body>Signed in; returning to the application.</body></html>",
                  "text/html");
}

// Works in a fixed order: find the entry, wait, read and store the body, write the record, then
// answer. The flags set while reading decide between the error answers below.
void DevServer::handleUpload(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader* reader) {
  // The route's pattern admits only letters, digits, "_" and "-", so the id has no slash or dot
  // and can be used as a file name in the upload folder.
  const std::string id = req.matches[1];
  // The target of a scenario's redirect is answered with the defaults, so a redirect is taken once.
  const bool redirected = id.rfind(kRedirectedPrefix, 0) == 0;
  // The body is not read yet: an upload's entry can only match its path.
  const std::optional<json> entry = redirected ? std::optional<json>(json::object())
                                               : scenarioEntry("upload", req, std::string());
  if (!entry) {
    record(req, std::nullopt, 0, sha256Hex("", 0), {{"upload_id", id}});
    scenarioError(res);
    return;
  }
  // Waiting before the body is read stalls a large upload midway, as a slow destination would.
  const bool running = delay(*entry);

  std::optional<std::uint64_t> dropAfter;
  // A negative or fractional limit is not an unsigned number and leaves dropAfter unset.
  if (const auto it = entry->is_object() ? entry->find("drop_after_bytes") : entry->end();
      entry->is_object() && it != entry->end() && it->is_number_unsigned())
    dropAfter = it->get<std::uint64_t>();

  // Hash and count follow the bytes taken from the request, whether or not they could be written
  // to disk.
  Sha256 sha;
  std::uint64_t received = 0;
  // complete tells whether the body arrived in full, stored whether it could be kept, and dropped
  // whether the scenario's byte limit was reached. They differ: a full disk clears stored while
  // complete stays true.
  bool complete = true;
  bool stored = true;
  bool dropped = false;
  if (running && reader) {
    const std::filesystem::path file = config_.uploadDir / id;
    // A second upload to the same id replaces the first.
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      std::cerr << "devserver: cannot create " << file << '\n';
      // Reading goes on without a file, so the record still gets the size and hash; the client
      // receives a 500 afterwards.
      stored = false;
    }
    if (!declaresBody(req)) {
      // Nothing to read: an empty document.
    } else if (dropAfter && *dropAfter == 0) {
      // A limit of zero is handled without calling the reader, whose callback would not run until
      // the first data arrived.
      dropped = true;
      complete = false;
    } else if (req.is_multipart_form_data()) {
      // Uploads are raw bodies; a form would need a different reader.
      complete = false;
      stored = false;
    } else {
      complete = (*reader)([&](const char* data, std::size_t size) {
        // With a limit of 1000, 900 bytes received and a block of 300, only 100 more are counted
        // and the transfer stops at exactly 1000. A body as long as the limit is dropped as well.
        if (dropAfter && received + size >= *dropAfter) {
          size = static_cast<std::size_t>(*dropAfter - received);
          dropped = true;
        }
        sha.update(data, size);
        received += size;
        // A failed write stops further writing but not reading, so the client can finish sending
        // before it gets the 500.
        if (stored && !writeAll(fd.get(), data, size))
          stored = false;
        // Returning false makes httplib stop reading the body.
        return !dropped;
      });
      if (dropped)
        complete = false;
    }
  } else if (!running) {
    complete = false;
  }

  // Written and flushed before the answer goes out, so a test that has its response can already
  // read the line.
  record(req, std::nullopt, received, sha.hex(), {{"upload_id", id}, {"body_complete", complete}});
  if (!running) {
    res.status = 503;
    return;
  }
  // Ahead of the other outcomes, because a dropped connection must not carry an answer.
  if (dropped || entry->value("drop", false)) {
    dropConnection(req);
    res.status = 500;
    return;
  }
  if (reader && req.is_multipart_form_data()) {
    res.status = 415;
    // The form's body was left unread. Closing the connection keeps those bytes from being taken
    // for the next request.
    res.set_header("Connection", "close");
    res.set_content("devserver: uploads are raw request bodies\n", "text/plain");
    return;
  }
  if (!stored) {
    res.status = 500;
    res.set_content("devserver: could not store the upload\n", "text/plain");
    return;
  }
  // Comes after the body was received, so the client has sent everything once before it is
  // redirected.
  if (const auto it = entry->find("redirect_status");
      it != entry->end() && it->is_number_integer()) {
    res.status = it->get<int>();
    // The new id is the prefix plus 16 hex digits, 22 characters, which fits the upload route's
    // pattern.
    res.set_header("Location", baseUrl() + "/upload/" + kRedirectedPrefix + randomHex(8));
    return;
  }
  answer(res, 200, *entry, nullptr);
}

void DevServer::handleUnknown(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader* reader) {
  const std::string body = readBody(req, reader);
  // Recorded although the answer is a 404, so a test can see calls to paths the server does not
  // serve.
  record(req, body, body.size(), sha256Hex(body.data(), body.size()));
  res.status = 404;
  res.set_content(notFoundPage, "text/html; charset=utf-8");
}

// Appends one JSON object per line. Without a body value the line has no "body" member, which is
// how uploads are logged by size and hash alone.
void DevServer::record(const httplib::Request& req, std::optional<std::string> body,
                       std::uint64_t bodySize, const std::string& bodySha256, const json& extra) {
  if (!recordStream_)
    return;
  json headers = json::object();
  for (const auto& [name, value] : req.headers) {
    const std::string key = lower(name);
    // httplib adds the peer's addresses as pseudo headers; they are not part of the request.
    if (key == "remote_addr" || key == "remote_port" || key == "local_addr" || key == "local_port")
      continue;
    const std::string v = key == "authorization" ? maskAuthorization(value) : value;
    // A header may occur more than once; values "a" and "b" become "a, b" under one lower-case
    // name.
    if (headers.contains(key))
      headers[key] = headers[key].get<std::string>() + ", " + v;
    else
      headers[key] = v;
  }
  json query = json::object();
  for (const auto& [name, value] : req.params) {
    // The first value of a repeated parameter is kept here; raw_query holds the complete text.
    if (!query.contains(name))
      query[name] = value;
  }
  const auto q = req.target.find('?');
  json line = {
      {"method", req.method},
      {"path", req.path},
      {"query", query},
      {"raw_query", q == std::string::npos ? std::string() : req.target.substr(q + 1)},
      {"headers", headers},
      {"body_size", bodySize},
      {"body_sha256", bodySha256},
  };
  if (body)
    line["body"] = *body;
  // Added last, so a name in extra would replace a standard member of the same name.
  for (const auto& [k, v] : extra.items())
    line[k] = v;
  // Invalid UTF-8 is replaced instead of making dump throw, so a binary body may look altered here
  // while body_sha256 still describes the original bytes. Indent -1 keeps the object on one line.
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  // Only the writing is locked; the line was built without holding up other threads. The lock
  // keeps concurrent requests from mixing their output, and the flush makes each line visible at
  // once.
  std::lock_guard lock(recordMutex_);
  std::fwrite(text.data(), 1, text.size(), recordStream_);
  std::fflush(recordStream_);
}

}  // namespace devserver
