// Keeps cloudreg's access token and ephemeral code as Secret Service keychain items.
#include "VPTokenStore.h"

#include "VPSystemLog.h"

namespace {

// Each text becomes the start of a log line; logStatusWithLeadingMessage appends a colon and the
// status text, so they end without punctuation.
constexpr const char* kLoadEphemeralCodeMessage =
    "An error occurred while attempting to load the Nubis Print ephemeral code";
constexpr const char* kLoadTokenMessage =
    "An error occurred while attempting to load the Nubis Print registration token";
constexpr const char* kWriteEphemeralCodeMessage =
    "Failed to add or update the Nubis Print ephemeral code";
constexpr const char* kWriteTokenMessage =
    "Failed to add or update the Nubis Print registration token";
constexpr const char* kRemoveEphemeralCodeMessage =
    "Unable to remove the Nubis Print ephemeral code";

std::vector<unsigned char> bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

// Turning the reference off selects the keychain's lookup by path, which creates no item object.
// Attributes are requested along with the data because the server is kept in the generic
// attribute.
VPKeychainStatus readItem(const std::string& service, VPKeychainFoundItem* found) {
  VPKeychainQuery query = VPTokenStore::queryAttributesForService(service);
  query.returnReference = false;
  query.returnAttributes = true;
  query.returnData = true;
  return VPKeychainFindItem(query, found);
}

}  // namespace

// Class and creator are the same for all items of this store, so the service name alone tells the
// token from the ephemeral code.
VPKeychainQuery VPTokenStore::queryAttributesForService(const std::string& service) {
  VPKeychainQuery query;
  query.itemClass = VPKeychainClassGenericPassword;
  query.service = service;
  query.creator = VPKeychainCreatorCRVN;
  query.returnReference = true;
  return query;
}

// An account or generic attribute that is absent keeps its stored value on an update and is simply
// not written on an add.
VPKeychainStatus
VPTokenStore::addOrUpdateKeychainItemForServiceWithValueAndAccountAndGenericAttribute(
    const std::string& service, const std::vector<unsigned char>& value,
    const std::optional<std::string>& account,
    const std::optional<std::vector<unsigned char>>& generic) {
  const VPKeychainItemAttributes attributes{value, account, generic};
  VPKeychainQuery query = queryAttributesForService(service);
  VPKeychainStatus status = VPKeychainUpdateItem(query, attributes);
  // Only a missing item leads to an add. After any other failure, such as a locked keyring, adding
  // could create a second item beside the existing one, so that status is returned as it is.
  if (status == VPKeychainItemNotFound) {
    query.returnReference = false;
    status = VPKeychainAddItem(query, attributes);
  }
  return status;
}

// The output is assigned only on success and may be null when just the status is of interest.
VPKeychainStatus VPTokenStore::getKeychainItemForService(VPKeychainItemRef* item,
                                                         const std::string& service) {
  VPKeychainFoundItem found;
  VPKeychainStatus status = VPKeychainFindItem(queryAttributesForService(service), &found);
  if (status == VPKeychainSuccess && item) {
    *item = std::move(found.reference);
  }
  return status;
}

VPKeychainStatus VPTokenStore::deleteItemForService(const std::string& service) {
  VPKeychainItemRef item;
  VPKeychainStatus status = getKeychainItemForService(&item, service);
  // Nothing to delete is the wanted end state, so clearing twice succeeds both times.
  if (status == VPKeychainItemNotFound) {
    return VPKeychainSuccess;
  }
  if (status != VPKeychainSuccess) {
    return status;
  }
  return VPKeychainDeleteItem(item);
}

// The line holds the message and the status text only; callers must keep codes and tokens out of
// the message.
void VPTokenStore::logStatusWithLeadingMessage(VPKeychainStatus status,
                                               const std::string& message) {
  VPSystemLogWrite(message + ": " + VPKeychainStatusText(status));
}

bool VPTokenStore::setEphemeralCodeForServer(const std::string& code, const std::string& server,
                                             VPKeychainStatus* writeStatus) {
  VPKeychainStatus status = addOrUpdateKeychainItemForServiceWithValueAndAccountAndGenericAttribute(
      VPTokenStoreEphemeralCodeService, bytesOf(code), std::nullopt, bytesOf(server));
  if (writeStatus)
    *writeStatus = status;
  if (status != VPKeychainSuccess) {
    logStatusWithLeadingMessage(status, kWriteEphemeralCodeMessage);
    return false;
  }
  return true;
}

// False covers both an absent code and a failed read; readStatus, set in either case, tells them
// apart. The code and server outputs change only when the result is true.
bool VPTokenStore::getEphemeralCodeAndServer(std::string* code, std::string* server,
                                             VPKeychainStatus* readStatus) {
  VPKeychainFoundItem found;
  VPKeychainStatus status = readItem(VPTokenStoreEphemeralCodeService, &found);
  if (readStatus)
    *readStatus = status;
  // Having no code stored is an ordinary state and is not logged.
  if (status == VPKeychainItemNotFound) {
    return false;
  }
  if (status != VPKeychainSuccess) {
    logStatusWithLeadingMessage(status, kLoadEphemeralCodeMessage);
    return false;
  }
  if (code)
    code->assign(found.data.begin(), found.data.end());
  if (server) {
    // Cleared first so that an item without a generic attribute gives an empty server and not the
    // caller's previous text.
    server->clear();
    if (found.generic)
      server->assign(found.generic->begin(), found.generic->end());
  }
  return true;
}

// Also returns true when there was no code, because deleteItemForService counts that as success.
bool VPTokenStore::clearEphemeralCode() {
  VPKeychainStatus status = deleteItemForService(VPTokenStoreEphemeralCodeService);
  if (status != VPKeychainSuccess) {
    logStatusWithLeadingMessage(status, kRemoveEphemeralCodeMessage);
    return false;
  }
  return true;
}

// Passing no account does not erase one stored earlier: the update leaves that attribute alone.
bool VPTokenStore::setTokenForServerAndAccount(const std::vector<unsigned char>& token,
                                               const std::string& server,
                                               const std::optional<std::string>& account) {
  VPKeychainStatus status = addOrUpdateKeychainItemForServiceWithValueAndAccountAndGenericAttribute(
      VPTokenStoreTokenService, token, account, bytesOf(server));
  if (status != VPKeychainSuccess) {
    logStatusWithLeadingMessage(status, kWriteTokenMessage);
    return false;
  }
  return true;
}

// Unlike getEphemeralCodeAndServer, this returns true when no token is stored. False means that
// the keychain could not be read, and then the outputs are left as they were.
bool VPTokenStore::getTokenAndServerAndAccount(std::vector<unsigned char>* token,
                                               std::string* server,
                                               std::optional<std::string>* account) {
  VPKeychainFoundItem found;
  VPKeychainStatus status = readItem(VPTokenStoreTokenService, &found);
  if (status != VPKeychainSuccess && status != VPKeychainItemNotFound) {
    logStatusWithLeadingMessage(status, kLoadTokenMessage);
    return false;
  }
  // Nothing stored reads as empty outputs; the caller decides by the token.
  if (token)
    *token = std::move(found.data);
  if (server) {
    server->clear();
    if (found.generic)
      server->assign(found.generic->begin(), found.generic->end());
  }
  if (account)
    *account = std::move(found.account);
  return true;
}
