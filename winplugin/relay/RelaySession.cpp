// A bus session: attaching interfaces and dispatching "ALIAS.method" calls to them.
#include "RelaySession.h"

#include "RelayInterface.h"

#include <utility>

using RelayCore::Value;

namespace {

// Splits "ALIAS.method" at its first dot, runs the call on the session itself or on an attached
// interface, then reports the outcome to the interfaces attached at that moment. The mutex guards
// only the map: find and attached hand out shared pointers, and interfaces run with the lock
// released. They can therefore call back into the session without a deadlock, and outlive being
// replaced or detached in the middle of a call. Calls on one interface may overlap, so it has to
// guard its own state.
std::string summarize(const Value& result) {
  const RelayCore::json answer = result.toJson();
  if (answer.isBoolean())
    return answer.get<bool>() ? "true" : "false";
  // An answer with both members is summarized by its code, although call still marks it as failed
  // because of "error".
  if (answer.containsKey("code"))
    return "code " + std::to_string(answer["code"].get<std::int64_t>());
  if (answer.containsKey("error"))
    return answer["error"].toString();
  return answer.isNull() ? "null" : "answered";
}

}  // namespace

Value relayError(const std::string& text) {
  RelayCore::json error = RelayCore::json::object();
  error["error"] = text;
  return Value(std::move(error));
}

RelaySession::RelaySession(std::string name) : name_(std::move(name)) {}

RelaySession::~RelaySession() = default;

Value RelaySession::rCall(const std::string& method) {
  return call(method, {});
}

Value RelaySession::rCall(const std::string& method, const Value& a) {
  return call(method, {a});
}

Value RelaySession::rCall(const std::string& method, const Value& a, const Value& b) {
  return call(method, {a, b});
}

Value RelaySession::call(const std::string& method, const std::vector<Value>& arguments) {
  const auto dot = method.find('.');
  Value result;
  // Refuses "HTTP", ".request" and "HTTP.". Later dots belong to the method: "A.b.c" calls "b.c"
  // on alias "A".
  if (dot == std::string::npos || dot == 0 || dot + 1 == method.size()) {
    result = relayError("unknown method");
  } else {
    const std::string alias = method.substr(0, dot);
    const std::string name = method.substr(dot + 1);
    if (alias == "RELAY") {
      result = callRelay(name, arguments);
    } else if (auto target = find(alias)) {
      result = target->call(name, arguments);
    } else {
      result = relayError("no interface " + alias);
    }
  }

  RelayCallRecord record{name_, method, summarize(result), false};
  record.failed = result.toJson().containsKey("error");
  // The list is taken after the call, so a new interface already observes the "RELAY.addInterface"
  // that attached it, while those removed by "RELAY.shutdown" do not observe that call.
  for (const auto& observer : attached())
    observer->observe(record);
  return result;
}

Value RelaySession::callRelay(const std::string& name, const std::vector<Value>& arguments) {
  if (name == "hasInterface") {
    const auto alias = arguments.empty() ? std::nullopt : arguments[0].text();
    if (!alias)
      return relayError("hasInterface needs an alias");
    return Value(find(*alias) != nullptr);
  }
  if (name == "addInterface")
    return addInterface(arguments);
  if (name == "shutdown") {
    // Declared outside the locked block so that interfaces released here are destroyed after the
    // mutex is free. The session stays usable and can be given new interfaces.
    std::map<std::string, std::shared_ptr<RelayInterface>> detached;
    {
      std::lock_guard lock(mutex_);
      detached.swap(interfaces_);
    }
    // Calls still running keep their interface alive until they return.
    return Value(true);
  }
  return relayError("unknown method");
}

Value RelaySession::addInterface(const std::vector<Value>& arguments) {
  const auto implementation = arguments.empty() ? std::nullopt : arguments[0].text();
  const RelayCore::json configuration =
      arguments.size() > 1 ? arguments[1].toJson() : RelayCore::json();
  if (!implementation || !configuration.isObject())
    return relayError("addInterface needs an implementation name and a configuration object");

  const RelayCore::json& alias = configuration["alias"];
  const std::string aliasText = alias.get<std::string>();
  // call looks for "RELAY" before the map and splits at the first dot, so an interface under such
  // an alias could never be reached.
  if (!alias.isText() || aliasText.empty() || aliasText == "RELAY" ||
      aliasText.find('.') != std::string::npos)
    return relayError("addInterface needs an alias");
  // An interface belongs to the session it names; attaching it elsewhere would be a surprise.
  if (configuration.containsKey("sessionId") &&
      configuration["sessionId"].get<std::string>() != name_)
    return relayError("sessionId does not name this session");

  std::string error;
  // Made before the lock is taken and before the map changes: a refused configuration leaves an
  // interface already under this alias in place.
  auto made = makeRelayInterface(*implementation, configuration, error);
  if (!made)
    return relayError(error);
  // Holds the former interface of a reused alias until the lock is released, so its destructor
  // does not run under the mutex.
  std::shared_ptr<RelayInterface> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(interfaces_[aliasText], std::move(made));
  }
  return Value(true);
}

std::shared_ptr<RelayInterface> RelaySession::find(const std::string& alias) const {
  std::lock_guard lock(mutex_);
  const auto it = interfaces_.find(alias);
  return it == interfaces_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<RelayInterface>> RelaySession::attached() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<RelayInterface>> all;
  all.reserve(interfaces_.size());
  for (const auto& [alias, interface] : interfaces_)
    all.push_back(interface);
  return all;
}
