// The user's domain name from the directory: the record's own domain, else its search base.
#include "CVDirectory.h"

#include "CVFileUtilities.h"

#include <string>

namespace {

// Follows a user name to a domain name: session, search node, user query, the record's node
// location, then that node's details. Each step needs the one before it, so the first that yields
// nothing is logged and ends the lookup with an empty string. A domain attribute on the node is
// preferred to one built by CVDomainNameFromSearchBase. firstValue treats an attribute with an
// empty value list as missing.
std::optional<std::string> firstValue(const CVDirectoryAttributes& attributes,
                                      std::string_view name) {
  const auto found = attributes.find(name);
  if (found == attributes.end() || found->second.empty()) {
    return std::nullopt;
  }
  return found->second.front();
}

}  // namespace

// Takes the parts between commas one by one: "dc=example,dc=com" gives "example.com", while
// "ou=people,dc=example" gives none at its first part. Empty text gives none too, as its single
// part lacks "dc=".
std::optional<std::string> CVDomainNameFromSearchBase(std::string_view searchBase) {
  std::string domain;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = searchBase.find(',', start);
    const std::string_view part = searchBase.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (part.substr(0, 3) != "dc=") {
      return std::nullopt;
    }
    // start is 0 only for the first part, so dots go between labels and not before the first.
    if (start != 0) {
      domain += '.';
    }
    domain.append(part.substr(3));
    if (comma == std::string_view::npos) {
      return domain;
    }
    start = comma + 1;
  }
}

std::string CVDirectoryDomainNameForUser(const std::optional<std::string>& userName,
                                         CVDirectoryService& service) {
  if (!userName) {
    WriteLog("DEBUG: Unable to get username, possible internal inconsistency error");
    return {};
  }
  // One record serves all steps, each failure being logged before another call can overwrite it.
  CVError error;
  const auto session = service.openSession(error);
  if (!session) {
    WriteLog("DEBUG: Unable to create directory services session: %@", error.description);
    return {};
  }
  const auto authenticationNode = session->openAuthenticationSearchNode(error);
  if (!authenticationNode) {
    WriteLog("DEBUG: Unable to obtain authentication node: %@", error.description);
    return {};
  }
  const auto query = authenticationNode->queryUsersWithRecordName(*userName, error);
  if (!query) {
    WriteLog("DEBUG: Unable to query authentication node: %@", error.description);
    return {};
  }
  const auto records = query->results();
  // The count goes in as text: an integer argument trips GCC's maybe-uninitialized check in
  // sanitizer builds.
  WriteLog("INFO: Found %@ records for user %@", std::to_string(records ? records->size() : 0),
           *userName);

  // The last record whose details could be read decides, even without a location.
  std::optional<std::string> nodeLocation;
  if (records) {
    for (const auto& details : *records) {
      if (details) {
        // A later readable record without a location resets this to none, while an unreadable one
        // leaves it alone.
        nodeLocation = firstValue(*details, kODAttributeTypeMetaNodeLocation);
      }
    }
  }
  if (!nodeLocation) {
    WriteLog("DEBUG: None of the authentication directory services can be queried");
    return {};
  }

  WriteLog("DEBUG: Using %@ as the authorisation node", *nodeLocation);
  const auto node = session->openNodeWithName(*nodeLocation, error);
  if (!node) {
    WriteLog("ERROR: Unable to inspect directory node %@: %@", *nodeLocation, error.description);
    return {};
  }
  const auto details = node->nativeDetails(error);
  if (!details) {
    WriteLog("DEBUG: Unable to inspect attributes of directory node %@: %@", *nodeLocation,
             error.description);
    return {};
  }
  // When this attribute is present, the search base is not looked at.
  if (auto domain = firstValue(*details, kODAttributeTypeNativeDomainName)) {
    return *domain;
  }
  const auto searchBase = firstValue(*details, kODAttributeTypeLDAPSearchBaseSuffix);
  if (!searchBase) {
    WriteLog(
        "DEBUG: Unable to query the domain name from the authentication directory service node");
    return {};
  }
  auto domain = CVDomainNameFromSearchBase(*searchBase);
  if (!domain) {
    WriteLog("DEBUG: Unable to parse LDAP search base: %@", *searchBase);
    return {};
  }
  return *domain;
}
