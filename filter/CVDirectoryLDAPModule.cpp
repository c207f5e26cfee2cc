// psfilter's LDAP module: finds the user's record and its domain with libldap, time-limited.
#include "CVDirectory.h"
#include "CVModules.h"

#include <ldap.h>

#include <sys/time.h>

namespace {

// A directory that does not answer costs at most this long per call.
constexpr int kTimeLimitSeconds = 3;
// openSession puts this before host and port to name a node, and openNodeWithName cuts it off
// again to get the address: "/LDAPv3/dir.example:1389" leads to "dir.example:1389".
constexpr const char* kNodePrefix = "/LDAPv3/";

// Strings from libldap come from its own allocator and must go back through ldap_memfree, not
// delete or free.
struct LDAPMemory {
  void operator()(void* p) const {
    if (p != nullptr) {
      ldap_memfree(p);
    }
  }
};
using LDAPText = std::unique_ptr<char, LDAPMemory>;

struct URLDescFree {
  void operator()(LDAPURLDesc* desc) const { ldap_free_urldesc(desc); }
};
using URLDesc = std::unique_ptr<LDAPURLDesc, URLDescFree>;

// Freeing a search result also frees its entries, so entry pointers taken from it are valid only
// while the Message lives.
struct MessageFree {
  void operator()(LDAPMessage* message) const { ldap_msgfree(message); }
};
using Message = std::unique_ptr<LDAPMessage, MessageFree>;

CVError ldapError(int code, std::string description) {
  return CVError::make("CVDirectoryLDAPErrorDomain", code, std::move(description));
}

CVError ldapError(int code) {
  return ldapError(code, ldap_err2string(code));
}

// A null handle asks libldap for its global defaults. The returned string is a copy the caller
// must free, and an empty one is reported as no value.
std::optional<std::string> globalTextOption(int option) {
  char* value = nullptr;
  if (ldap_get_option(nullptr, option, &value) != LDAP_OPT_SUCCESS || value == nullptr) {
    return std::nullopt;
  }
  LDAPText owned(value);
  if (*value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

// One anonymous connection, unbound when it goes.
class Connection {
 public:
  static std::shared_ptr<Connection> open(const std::string& uri, CVError& error) {
    LDAP* ld = nullptr;
    int rc = ldap_initialize(&ld, uri.c_str());
    if (rc != LDAP_SUCCESS || ld == nullptr) {
      error = ldapError(rc);
      return nullptr;
    }
    // Ownership is taken before the bind, so that a failed bind unbinds and frees the handle on
    // return.
    auto connection = std::shared_ptr<Connection>(new Connection(ld));
    const int version = LDAP_VERSION3;
    timeval limit{kTimeLimitSeconds, 0};
    const int serverLimit = kTimeLimitSeconds;
    // These must be set before the bind, which is the first call to contact the server;
    // ldap_initialize only prepares the handle.
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // The limits cover different waits: this one the connecting, LDAP_OPT_TIMEOUT the wait for an
    // answer in synchronous calls, and LDAP_OPT_TIMELIMIT the time the server may spend on a
    // search.
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &limit);
    ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &serverLimit);
    // With referrals off, libldap does not chase an answer to other servers, which would add waits
    // of their own.
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);

    // An empty name with an empty password is how LDAP asks for an anonymous simple bind.
    berval noPassword{0, nullptr};
    rc = ldap_sasl_bind_s(ld, "", LDAP_SASL_SIMPLE, &noPassword, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
      error = ldapError(rc);
      return nullptr;
    }
    return connection;
  }

  // Unbinding also frees the handle, so exactly one object may own it; that is why copying is
  // deleted and the connection is passed around as a shared_ptr.
  ~Connection() { ldap_unbind_ext_s(_ld, nullptr, nullptr); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Entries of one search, each as its attributes; none with `error` set when the search fails.
  std::optional<std::vector<CVDirectoryAttributes>> search(const std::string& base, int scope,
                                                           const std::string& filter,
                                                           std::vector<const char*> attributes,
                                                           CVError& error) {
    timeval limit{kTimeLimitSeconds, 0};
    // libldap reads the attribute list up to a null pointer. The vector is a by-value parameter,
    // so the caller's list is not changed.
    attributes.push_back(nullptr);
    LDAPMessage* raw = nullptr;
    const int rc = ldap_search_ext_s(_ld, base.c_str(), scope, filter.c_str(),
                                     const_cast<char**>(attributes.data()), 0, nullptr, nullptr,
                                     &limit, 0, &raw);
    // Owned before the return code is looked at, because a failed search can still hand back a
    // message that must be freed.
    Message result(raw);
    if (rc != LDAP_SUCCESS) {
      error = ldapError(rc);
      return std::nullopt;
    }
    std::vector<CVDirectoryAttributes> entries;
    for (LDAPMessage* entry = ldap_first_entry(_ld, result.get()); entry != nullptr;
         entry = ldap_next_entry(_ld, entry)) {
      CVDirectoryAttributes values;
      BerElement* ber = nullptr;
      // The position within the entry is held in ber, not in the name, so each name can be freed
      // at the end of its turn.
      for (char* name = ldap_first_attribute(_ld, entry, &ber); name != nullptr;
           name = ldap_next_attribute(_ld, entry, ber)) {
        LDAPText ownedName(name);
        berval** vals = ldap_get_values_len(_ld, entry, name);
        // The entry is created even when no values can be read, leaving an empty list, which
        // firstOf skips.
        auto& list = values[name];
        for (int i = 0; vals != nullptr && vals[i] != nullptr; ++i) {
          // Values are copied by length because they may hold NUL bytes.
          list.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
        }
        ldap_value_free_len(vals);
      }
      if (ber != nullptr) {
        // The 0 frees the cursor but not the buffer under it, which belongs to the search result.
        ber_free(ber, 0);
      }
      entries.push_back(std::move(values));
    }
    return entries;
  }

  std::optional<CVDirectoryAttributes> rootDSE(CVError& error) {
    // "*" asks for the user attributes and "+" for the operational ones. Servers return
    // namingContexts only when it is asked for, by name or through "+".
    auto entries = search("", LDAP_SCOPE_BASE, "(objectClass=*)", {"*", "+"}, error);
    if (!entries) {
      return std::nullopt;
    }
    if (entries->empty()) {
      error = ldapError(LDAP_NO_SUCH_OBJECT);
      return std::nullopt;
    }
    return std::move(entries->front());
  }

 private:
  explicit Connection(LDAP* ld) : _ld(ld) {}
  LDAP* _ld;
};

// Walks the whole map because its lookup is case-sensitive: "namingcontexts" from a server must
// still answer for "namingContexts". The sizes are compared first because std::equal would
// otherwise read past the end of a shorter name.
std::optional<std::string> firstOf(const CVDirectoryAttributes& attributes, std::string_view name) {
  // Attribute names are case-insensitive in LDAP.
  for (const auto& [key, values] : attributes) {
    if (key.size() == name.size() && !values.empty() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return values.front();
    }
  }
  return std::nullopt;
}

// One server as its session or node sees it. The configured base travels with every copy, so a
// node opened later by name still prefers it.
struct Directory {
  std::string scheme;
  std::string uri;
  std::string nodeName;
  std::optional<std::string> base;  // the configured search base
};

// Holds its own share of the connection, so it can run after the node that made it is gone.
class LDAPQuery : public CVDirectoryQuery {
 public:
  LDAPQuery(std::shared_ptr<Connection> connection, std::string base, std::string filter,
            std::string nodeName)
      : _connection(std::move(connection)),
        _base(std::move(base)),
        _filter(std::move(filter)),
        _nodeName(std::move(nodeName)) {}

  std::optional<std::vector<std::optional<CVDirectoryAttributes>>> results() override {
    CVError ignored;
    auto entries = _connection->search(_base, LDAP_SCOPE_SUBTREE, _filter, {"*"}, ignored);
    // A failed search returns none, while a search that matches nobody returns an empty list; the
    // error's details are dropped here.
    if (!entries) {
      return std::nullopt;
    }
    std::vector<std::optional<CVDirectoryAttributes>> records;
    for (auto& entry : *entries) {
      CVDirectoryAttributes details;
      for (auto& [name, values] : entry) {
        details["dsAttrTypeNative:" + name] = std::move(values);
      }
      // Each record gets the name of the node that was searched. The domain lookup reads it back
      // to choose the node to open next.
      details[kODAttributeTypeMetaNodeLocation] = {_nodeName};
      records.emplace_back(std::move(details));
    }
    return records;
  }

 private:
  std::shared_ptr<Connection> _connection;
  std::string _base;
  std::string _filter;
  std::string _nodeName;
};

class LDAPNode : public CVDirectoryNode {
 public:
  LDAPNode(std::shared_ptr<Connection> connection, const Directory& directory)
      : _connection(std::move(connection)), _directory(directory) {}

  std::unique_ptr<CVDirectoryQuery> queryUsersWithRecordName(const std::string& userName,
                                                             CVError& error) override {
    const auto base = searchBase(error);
    if (!base) {
      return nullptr;
    }
    // The name is escaped before it enters the filter, so that "*" or a parenthesis in it is
    // matched as a character and cannot act as filter syntax. The escaped text is libldap's and is
    // freed once copied.
    berval in{userName.size(), const_cast<char*>(userName.data())};
    berval out{0, nullptr};
    const int rc = ldap_bv2escaped_filter_value(&in, &out);
    if (rc != LDAP_SUCCESS) {
      error = ldapError(rc);
      return nullptr;
    }
    std::string filter = "(uid=" + std::string(out.bv_val, out.bv_len) + ")";
    ber_memfree(out.bv_val);
    return std::make_unique<LDAPQuery>(_connection, *base, std::move(filter), _directory.nodeName);
  }

  std::optional<CVDirectoryAttributes> nativeDetails(CVError& error) override {
    auto root = _connection->rootDSE(error);
    if (!root) {
      return std::nullopt;
    }
    CVDirectoryAttributes details;
    for (const auto& [name, values] : *root) {
      details["dsAttrTypeNative:" + name] = values;
    }
    if (auto domain = firstOf(*root, "associatedDomain")) {
      details[kODAttributeTypeNativeDomainName] = {*domain};
    } else {
      // A server attribute that happens to be called DomainName would have landed under this key
      // in the loop above. Erasing it leaves associatedDomain as the only source of the domain.
      details.erase(kODAttributeTypeNativeDomainName);
    }
    // The configured base wins over the first naming context. With neither, the key is left out
    // and the call still succeeds.
    if (_directory.base) {
      details[kODAttributeTypeLDAPSearchBaseSuffix] = {*_directory.base};
    } else if (auto context = firstOf(*root, "namingContexts")) {
      details[kODAttributeTypeLDAPSearchBaseSuffix] = {*context};
    }
    return details;
  }

 private:
  // Prefers the configured base as nativeDetails does, but here having none is an error, since a
  // search needs a starting point. The root entry is read only when no base is configured.
  std::optional<std::string> searchBase(CVError& error) {
    if (_directory.base) {
      return _directory.base;
    }
    auto root = _connection->rootDSE(error);
    if (!root) {
      return std::nullopt;
    }
    if (auto context = firstOf(*root, "namingContexts")) {
      return context;
    }
    error = ldapError(LDAP_NO_SUCH_OBJECT, "The directory names no search base");
    return std::nullopt;
  }

  std::shared_ptr<Connection> _connection;
  Directory _directory;
};

class LDAPSession : public CVDirectorySession {
 public:
  LDAPSession(std::shared_ptr<Connection> connection, Directory directory)
      : _connection(std::move(connection)), _directory(std::move(directory)) {}

  // Shares the session's connection and contacts no server, so it cannot fail here.
  std::unique_ptr<CVDirectoryNode> openAuthenticationSearchNode(CVError&) override {
    return std::make_unique<LDAPNode>(_connection, _directory);
  }

  std::unique_ptr<CVDirectoryNode> openNodeWithName(const std::string& nodeName,
                                                    CVError& error) override {
    // The name must start with the prefix and have something after it; the bare prefix would give
    // an address without a host.
    if (nodeName.rfind(kNodePrefix, 0) != 0 ||
        nodeName.size() == std::string_view(kNodePrefix).size()) {
      error = ldapError(LDAP_PARAM_ERROR, "Unknown directory node");
      return nullptr;
    }
    Directory directory = _directory;
    directory.nodeName = nodeName;
    directory.uri =
        _directory.scheme + "://" + nodeName.substr(std::string_view(kNodePrefix).size());
    auto connection = Connection::open(directory.uri, error);
    if (!connection) {
      return nullptr;
    }
    return std::make_unique<LDAPNode>(std::move(connection), directory);
  }

 private:
  std::shared_ptr<Connection> _connection;
  Directory _directory;
};

class LDAPService : public CVDirectoryService {
 public:
  std::unique_ptr<CVDirectorySession> openSession(CVError& error) override {
    Directory directory;
    directory.base = globalTextOption(LDAP_OPT_DEFBASE);
    const auto uris = globalTextOption(LDAP_OPT_URI);
    if (!uris) {
      error = ldapError(LDAP_PARAM_ERROR, "No directory is configured");
      return nullptr;
    }
    // The first of the configured URIs.
    const std::string first = uris->substr(0, uris->find_first_of(" \t,"));
    LDAPURLDesc* raw = nullptr;
    const int rc = ldap_url_parse(first.c_str(), &raw);
    URLDesc url(raw);
    if (rc != LDAP_URL_SUCCESS || !url) {
      error = ldapError(LDAP_PARAM_ERROR, "The configured directory address cannot be read");
      return nullptr;
    }
    // Without any configuration libldap reads "ldap://localhost:389/??base".
    const std::string host = url->lud_host != nullptr ? url->lud_host : "";
    // All three signs must be present to take this for the built-in default, so a localhost
    // directory with a configured search base is still used.
    if (!directory.base && url->lud_scope == LDAP_SCOPE_BASE && host == "localhost") {
      error = ldapError(LDAP_PARAM_ERROR, "No directory is configured");
      return nullptr;
    }
    directory.scheme = url->lud_scheme != nullptr ? url->lud_scheme : "ldap";
    // A host containing a colon is an IPv6 address and needs brackets to keep it apart from the
    // port: "::1" with port 1389 becomes "[::1]:1389".
    std::string hostPort = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (url->lud_port != 0 && url->lud_port != 389) {
      hostPort += ":" + std::to_string(url->lud_port);
    }
    directory.nodeName = kNodePrefix + hostPort;
    directory.uri = directory.scheme + "://" + hostPort;
    auto connection = Connection::open(directory.uri, error);
    if (!connection) {
      return nullptr;
    }
    return std::make_unique<LDAPSession>(std::move(connection), std::move(directory));
  }
};

}  // namespace

// C linkage keeps the symbol name unmangled, so it can be looked up by its plain text. The table
// is static, so the returned pointer stays valid while the module is loaded.
extern "C" const CVLDAPModuleFunctions* CVLDAPModuleEntry() {
  static const CVLDAPModuleFunctions functions{
      [] { return std::unique_ptr<CVDirectoryService>(std::make_unique<LDAPService>()); }};
  return &functions;
}
