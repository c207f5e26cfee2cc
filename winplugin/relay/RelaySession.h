// A named bus session with the interfaces attached to it, callable from any thread.
#pragma once

#include "RelayCore.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RelayInterface;

// A named set of interfaces on the bus. Methods are called as "ALIAS.method": "RELAY.*" are the
// session's own ("hasInterface", "addInterface", "shutdown"), any other alias is an attached
// interface ("HTTP.request", "WKLOGGER.SetConfig"). Safe to call from any thread; a call runs on
// the caller's thread and returns when it is done.
//
// Every call gives a result. A call that cannot be carried out (unknown method or alias, bad
// arguments, a failed transfer) gives a JSON object with the member "error" (a text that never
// holds an argument's value); a call with nothing to answer gives the boolean true.
class RelaySession {
 public:
  explicit RelaySession(std::string name);
  ~RelaySession();
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;

  const std::string& name() const { return name_; }

  RelayCore::Value rCall(const std::string& method);
  RelayCore::Value rCall(const std::string& method, const RelayCore::Value& a);
  RelayCore::Value rCall(const std::string& method, const RelayCore::Value& a,
                         const RelayCore::Value& b);

 private:
  RelayCore::Value call(const std::string& method, const std::vector<RelayCore::Value>& arguments);
  RelayCore::Value callRelay(const std::string& name,
                             const std::vector<RelayCore::Value>& arguments);
  RelayCore::Value addInterface(const std::vector<RelayCore::Value>& arguments);
  std::shared_ptr<RelayInterface> find(const std::string& alias) const;
  std::vector<std::shared_ptr<RelayInterface>> attached() const;

  const std::string name_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<RelayInterface>> interfaces_;
};
