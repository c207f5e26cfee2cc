// The process-wide bus manager that hands out sessions by name.
#include "RelayManager.h"

RelayManager& RelayManager::getInstance() {
  static RelayManager instance;
  return instance;
}

std::shared_ptr<RelaySession> RelayManager::session(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& session = sessions_[name];
  if (!session)
    session = std::make_shared<RelaySession>(name);
  return session;
}
