// psfilter's view of a user directory: service, session, node and query, for the user's domain.
#pragma once

#include "CVError.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Details of a record or a node: attribute name to its values.
using CVDirectoryAttributes = std::map<std::string, std::vector<std::string>, std::less<>>;

inline constexpr const char* kODAttributeTypeMetaNodeLocation =
    "dsAttrTypeStandard:MetaNodeLocation";
inline constexpr const char* kODAttributeTypeLDAPSearchBaseSuffix =
    "dsAttrTypeStandard:LDAPSearchBaseSuffix";
inline constexpr const char* kODAttributeTypeNativeDomainName = "dsAttrTypeNative:DomainName";

// A user query made on a node, not yet run.
class CVDirectoryQuery {
 public:
  virtual ~CVDirectoryQuery() = default;
  // One entry per record in result order, each its details or none when they could not be read;
  // none when the query failed.
  virtual std::optional<std::vector<std::optional<CVDirectoryAttributes>>> results() = 0;
};

class CVDirectoryNode {
 public:
  virtual ~CVDirectoryNode() = default;
  // User records whose record name equals the name, asking for their node location.
  virtual std::unique_ptr<CVDirectoryQuery> queryUsersWithRecordName(const std::string& userName,
                                                                     CVError& error) = 0;
  // All the node's native attributes.
  virtual std::optional<CVDirectoryAttributes> nativeDetails(CVError& error) = 0;
};

class CVDirectorySession {
 public:
  virtual ~CVDirectorySession() = default;
  virtual std::unique_ptr<CVDirectoryNode> openAuthenticationSearchNode(CVError& error) = 0;
  virtual std::unique_ptr<CVDirectoryNode> openNodeWithName(const std::string& nodeName,
                                                            CVError& error) = 0;
};

class CVDirectoryService {
 public:
  virtual ~CVDirectoryService() = default;
  virtual std::unique_ptr<CVDirectorySession> openSession(CVError& error) = 0;
};

// The directory the system's LDAP client is configured for (ldap.conf, LDAPCONF).
std::unique_ptr<CVDirectoryService> CVMakeLDAPDirectoryService();

// The domain of the user's authenticating directory node, or the empty text. Logs every failure
// and never fails the job.
std::string CVDirectoryDomainNameForUser(const std::optional<std::string>& userName,
                                         CVDirectoryService& service);

// Dotted domain from a search base made only of "dc=" parts; none when another part is present.
std::optional<std::string> CVDomainNameFromSearchBase(std::string_view searchBase);
