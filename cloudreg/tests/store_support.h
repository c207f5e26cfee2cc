// Credential-store test helpers that look at the Secret Service without going through the store.
#pragma once

// Helpers for the credential-store tests. They look at the Secret Service on their own (libsecret's
// plain calls, secret-tool), not through the store, so a fault in the store cannot hide itself.

#include "ChildProcess.h"
#include "TempDir.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace store_testing {

// Every item whose "service" attribute is the given one, whatever its class or creator.
struct StoredItem {
  std::string path;
  std::map<std::string, std::string> attributes;
  std::vector<unsigned char> secret;
};
std::vector<StoredItem> storedItemsWithService(const std::string& service);
void removeItemsWithService(const std::string& service);

// Stores an item the way another program would: with secret-tool.
bool storeItemWithSecretTool(const std::map<std::string, std::string>& attributes,
                             const std::string& secret);

// Locks the default collection; unlocking it again would need a prompt.
bool lockDefaultCollection();

// Lines written to the system log while the object lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  bool anyLineContains(const std::string& text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The tests' temporary folders are the shared ones.
using test_support::TempDir;

std::filesystem::path currentExecutable();

}  // namespace store_testing
