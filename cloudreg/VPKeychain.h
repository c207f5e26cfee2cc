// A keychain of generic-password items in the Secret Service, for cloudreg's secrets.
#pragma once

// A small keychain of generic-password items kept by the Secret Service (through libsecret).
// Items are identified by class, service and creator and carry an account text, a generic attribute
// and the value data (the secret). Every call is bounded by a deadline so that a keyring daemon
// that does not answer cannot hang the caller.
//
// libsecret stays out of this header: it is included by Qt code, and its headers clash with Qt's
// "signals" keyword.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using VPKeychainStatus = int;
inline constexpr VPKeychainStatus VPKeychainSuccess = 0, VPKeychainItemNotFound = -25300,
                                  VPKeychainNotAvailable = -25291;
// The item or the default collection is locked; unlocking would need a prompt, which is never
// shown.
inline constexpr VPKeychainStatus VPKeychainInteractionNotAllowed = -25308;
// The Secret Service has no default collection to add items to.
inline constexpr VPKeychainStatus VPKeychainNoDefaultCollection = -25307;
// An attribute to write is not text the Secret Service can hold (not UTF-8, or holds a NUL).
inline constexpr VPKeychainStatus VPKeychainParam = -50;
// The Secret Service answered with an error of its own.
inline constexpr VPKeychainStatus VPKeychainServiceFailure = -2070;

std::string VPKeychainStatusText(VPKeychainStatus status);

// The item class; on the Secret Service it is the schema name.
inline constexpr const char* VPKeychainClassGenericPassword = "com.corvana.pdes.GenericPassword";
// The four characters C, R, V, N, the first in the high byte.
inline constexpr std::uint32_t VPKeychainCreatorCRVN = 0x4352564EU;

// Deadline of one keychain call, connection set-up included. CLOUDREG_SECRET_TIMEOUT_MS overrides
// it.
inline constexpr int VPKeychainDefaultTimeoutMilliseconds = 5000;

// The lookup record. A lookup always asks for one match: the first item found.
struct VPKeychainQuery {
  std::string itemClass = VPKeychainClassGenericPassword;
  std::string service;
  std::uint32_t creator = VPKeychainCreatorCRVN;
  bool returnReference = true;
  bool returnAttributes = false;
  bool returnData = false;
};

// A reference to a stored item, as a lookup returns it. Empty until a lookup fills it.
class VPKeychainItemRef {
 public:
  VPKeychainItemRef() = default;
  explicit operator bool() const { return static_cast<bool>(item_); }

 private:
  friend struct VPKeychainAccess;
  std::shared_ptr<void> item_;  // the item and the service connection it belongs to
};

// What a lookup found; only the parts the query asked for are filled in.
struct VPKeychainFoundItem {
  VPKeychainItemRef reference;
  std::optional<std::string> account;
  std::optional<std::vector<unsigned char>> generic;
  std::vector<unsigned char> data;
};

// The attributes of a write: the value data always, the account and generic attribute when given.
struct VPKeychainItemAttributes {
  std::vector<unsigned char> data;
  std::optional<std::string> account;
  std::optional<std::vector<unsigned char>> generic;
};

// Finds the first item of the query's class, service and creator.
VPKeychainStatus VPKeychainFindItem(const VPKeychainQuery& query, VPKeychainFoundItem* result);
// Updates the item the query finds in place; attributes not written keep their values.
VPKeychainStatus VPKeychainUpdateItem(const VPKeychainQuery& query,
                                      const VPKeychainItemAttributes& attributes);
// Adds an item with the query's class, service and creator and the given attributes to the default
// collection.
VPKeychainStatus VPKeychainAddItem(const VPKeychainQuery& query,
                                   const VPKeychainItemAttributes& attributes);
// Deletes the item a lookup returned.
VPKeychainStatus VPKeychainDeleteItem(const VPKeychainItemRef& item);
// Asks the Secret Service to unlock every locked collection, which shows the desktop's own
// password prompt; waits up to two minutes (CLOUDREG_SECRET_UNLOCK_TIMEOUT_MS) for it to close.
// VPKeychainInteractionNotAllowed when one stays locked (the prompt was dismissed).
VPKeychainStatus VPKeychainUnlockCollections();
