// The devserver run as a child process of a test, in a temporary tree of its own.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace devserver_testing {

struct DevServerOptions {
  std::string certDir;     // empty = temp dir owned by the process object
  std::string publicHost;  // the host named in its URLs and in server(); empty: 127.0.0.1
};

// Runs the devserver program for a test: its own temp tree (certificates, scenario, record,
// uploads), stopped by its pid and cleaned up when the object goes. The server also ends when the
// thread that started it ends (so a crashed test leaves no server behind): start it from a thread
// that outlives the object, e.g. the test's main thread.
class DevServerProcess {
 public:
  static std::unique_ptr<DevServerProcess> start(const DevServerOptions& options = {});
  ~DevServerProcess();
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  int port() const;
  std::string server() const;  // "<public host>:<port>"
  std::string caFile() const;
  std::string uploadDir() const;

  void setScenario(const nlohmann::json& s);
  std::vector<nlohmann::json> requests() const;
  void clearRequests();

  static std::string sha256Hex(const std::string& data);

 private:
  DevServerProcess() = default;

  pid_t pid_ = -1;
  int port_ = 0;
  std::string publicHost_ = "127.0.0.1";
  std::filesystem::path tempDir_;
  std::filesystem::path certDir_;
  std::filesystem::path scenarioFile_;
  std::filesystem::path recordFile_;
  std::filesystem::path uploadDir_;
};

}  // namespace devserver_testing
