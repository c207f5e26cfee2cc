// The devserver: a local cloud print service whose answers a scenario file can change.
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace devserver {

struct DevServerConfig {
  std::string listenAddress = "127.0.0.1";
  // The host named in the URLs the server hands out; empty: the listening address.
  std::string publicHost;
  int port = 0;
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
  std::filesystem::path scenarioFile;  // empty: always the defaults
  std::filesystem::path recordFile;    // empty: nothing recorded
  std::filesystem::path uploadDir;
};

// The stand-in of the cloud print service: fixed endpoints whose answers a scenario file can
// change between requests, every request appended to a record file.
class DevServer {
 public:
  explicit DevServer(DevServerConfig config);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Sets up TLS and binds; gives the bound port, or nullopt with error set.
  std::optional<int> bind(std::string& error);
  // Serves until stop(); false when the server could not run.
  bool run();
  // Safe from any thread; wakes handlers sleeping for a scenario delay.
  void stop();

 private:
  struct Answer;

  void installRoutes();
  void handleApi(const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader* reader, const std::string& key);
  void handleUpload(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader* reader);
  void handleUnknown(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader* reader);
  void handleSignIn(const httplib::Request& req, httplib::Response& res);
  // The default answers of the sign-in steps: the login issues a code pair, the token endpoint
  // accepts only a pair that was issued and not yet exchanged.
  void answerLogin(const httplib::Request& req, httplib::Response& res,
                   const nlohmann::json& entry);
  void answerToken(const httplib::Request& req, httplib::Response& res,
                   const nlohmann::json& entry);

  // The scenario's entry for key as it applies to the request: an empty object when absent or when
  // its "when_contains" is in neither the request's target nor body; nullopt when the scenario
  // file is unreadable.
  std::optional<nlohmann::json> scenarioEntry(const std::string& key, const httplib::Request& req,
                                              const std::string& body) const;
  std::optional<nlohmann::json> answerableEntry(const httplib::Request& req, httplib::Response& res,
                                                const std::string& key, const std::string& body);
  nlohmann::json defaultJson(const std::string& key);
  void answer(httplib::Response& res, int defaultStatus, const nlohmann::json& entry,
              const nlohmann::json& defaultBody);
  void scenarioError(httplib::Response& res);
  // Sleeps for the entry's delay_ms; false when the server stops meanwhile.
  bool delay(const nlohmann::json& entry);
  static void dropConnection(const httplib::Request& req);

  void record(const httplib::Request& req, std::optional<std::string> body, std::uint64_t bodySize,
              const std::string& bodySha256,
              const nlohmann::json& extra = nlohmann::json::object());

  std::string baseUrl() const;
  std::string freshUploadUrl() const;
  std::string replacePlaceholders(std::string text, std::string& uploadId) const;
  nlohmann::json replacePlaceholders(const nlohmann::json& value, std::string& uploadId) const;

  DevServerConfig config_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::string publicHost_;

  std::mutex recordMutex_;
  FILE* recordStream_ = nullptr;

  // A started sign-in, keyed by the request id in its sign-in page address.
  struct SignIn {
    std::string code1;
    std::string code2;
    std::string scheme;
  };
  std::mutex signInMutex_;
  std::map<std::string, SignIn> signIns_;

  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  // Sockets that have carried a request: stopping shuts them down, so that no connection kept
  // open between requests holds the server up.
  std::set<int> connections_;
};

std::string sha256Hex(const void* data, std::size_t size);
std::string randomHex(std::size_t bytes);

}  // namespace devserver
