// The process-wide bus manager: one session per name for the life of the process.
#pragma once

#include "RelaySession.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

// The process-wide bus manager. Sessions are made on first use and live as long as the process;
// every caller asking for the same name gets the same session.
class RelayManager {
 public:
  static RelayManager& getInstance();

  std::shared_ptr<RelaySession> session(const std::string& name);

  RelayManager(const RelayManager&) = delete;
  RelayManager& operator=(const RelayManager&) = delete;

 private:
  RelayManager() = default;

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<RelaySession>> sessions_;
};
