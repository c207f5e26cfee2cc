// The bus's logger interface, which records every call of its session without the arguments.
#pragma once

#include "RelayInterface.h"
#include "RelayLogFile.h"

#include <mutex>
#include <string>
#include <vector>

// "RelayLogger": the bus log. Silent until "SetConfig" gives it a level and file destinations;
// then every call of its session goes in as one line (method and outcome, never the arguments).
// Configuration: {"loglevel": "trace"|"debug"|"info"|"warning"|"error"|"off",
//   "logoutput": [{"type": "FileDestination", "params": {"filename": PATH}}],
//   "logfilter": [{"type": "pipe"}]}; "pipe" passes every line on.
class RelayLogger : public RelayInterface {
 public:
  explicit RelayLogger(std::string alias);

  RelayCore::Value call(const std::string& method,
                        const std::vector<RelayCore::Value>& arguments) override;
  void observe(const RelayCallRecord& record) override;
  std::size_t level() const;

 private:
  RelayCore::Value setConfig(const RelayCore::json& configuration);

  const std::string alias_;
  mutable std::mutex mutex_;
  std::size_t level_ = 5;  // "off"
  std::vector<RelayLogFile> files_;
};
