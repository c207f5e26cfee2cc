// The registration's secrets (access token, ephemeral code) as cloudreg stores them.
#pragma once

// The registration's two secrets in the keychain: the access token (with its server and the user's
// e-mail address) and the short-lived ephemeral code (with its server). The store keeps no state;
// every call works on the keychain directly. Neither secret is ever logged.

#include <optional>
#include <string>
#include <vector>

#include "VPKeychain.h"

inline constexpr const char* VPTokenStoreTokenService = "Nubis Print Registration";
inline constexpr const char* VPTokenStoreEphemeralCodeService =
    "Nubis Print Registration (ephemeral code)";

class VPTokenStore {
 public:
  VPTokenStore() = delete;

  static VPKeychainQuery queryAttributesForService(const std::string& service);
  static VPKeychainStatus addOrUpdateKeychainItemForServiceWithValueAndAccountAndGenericAttribute(
      const std::string& service, const std::vector<unsigned char>& value,
      const std::optional<std::string>& account,
      const std::optional<std::vector<unsigned char>>& generic);
  static VPKeychainStatus getKeychainItemForService(VPKeychainItemRef* item,
                                                    const std::string& service);
  // Deleting an item that is not there succeeds.
  static VPKeychainStatus deleteItemForService(const std::string& service);
  static void logStatusWithLeadingMessage(VPKeychainStatus status, const std::string& message);

  // Status, when given, tells a locked keyring from other failures.
  static bool setEphemeralCodeForServer(const std::string& code, const std::string& server,
                                        VPKeychainStatus* status = nullptr);
  // False when no code is stored (not logged) or the keychain failed (logged); status, when given,
  // tells the two apart.
  static bool getEphemeralCodeAndServer(std::string* code, std::string* server,
                                        VPKeychainStatus* status = nullptr);
  static bool clearEphemeralCode();

  static bool setTokenForServerAndAccount(const std::vector<unsigned char>& token,
                                          const std::string& server,
                                          const std::optional<std::string>& account);
  // False only when the keychain failed; with nothing stored the outputs are empty and the result
  // true.
  static bool getTokenAndServerAndAccount(std::vector<unsigned char>* token, std::string* server,
                                          std::optional<std::string>* account);
};
