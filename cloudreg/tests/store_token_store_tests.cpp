// The token store against the real gnome-keyring of with-secret-service.

#include <gtest/gtest.h>

#include "VPKeychain.h"
#include "VPTokenStore.h"
#include "store_support.h"

#include <string>
#include <vector>

using store_testing::LogCapture;
using store_testing::StoredItem;
using store_testing::storedItemsWithService;

namespace {

// Checks what the token store writes to, reads from and deletes in a real keyring. Each test
// starts with both services emptied; the tests act through VPTokenStore and then look at the items
// with the independent helpers of store_support. An item belongs to the store only if its service,
// class and creator all match, and the parameterized tests place near misses beside it to prove
// that. A log capture lives as long as each fixture, so tests can also require that ordinary
// outcomes log nothing.
const std::string kTokenService = VPTokenStoreTokenService;
const std::string kCodeService = VPTokenStoreEphemeralCodeService;
// Decimal text, because Secret Service attributes are strings.
const std::string kCreatorCRVN = "1129469518";

std::vector<unsigned char> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// Yields 257 bytes: 255 down to 0, then one more 0. Code that stops at the first NUL would return
// 255 of them, and code that trims a trailing NUL would return 256. Many of the bytes are not
// valid UTF-8 either.
std::vector<unsigned char> everyByteValue() {
  std::vector<unsigned char> all;
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<unsigned char>(255 - i));  // NUL in the middle
  all.push_back(0);
  return all;
}

// Items of the store's own kind: its class and creator.
std::vector<StoredItem> ownItems(const std::string& service) {
  std::vector<StoredItem> own;
  for (auto& item : storedItemsWithService(service)) {
    // Looking up a missing attribute yields an empty string, so an item without a class or creator
    // simply does not match.
    if (item.attributes["xdg:schema"] == VPKeychainClassGenericPassword &&
        item.attributes["creator"] == kCreatorCRVN) {
      own.push_back(item);
    }
  }
  return own;
}

class TokenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_testing::removeItemsWithService(kTokenService);
    store_testing::removeItemsWithService(kCodeService);
    // Removal reports no errors, so this confirms the clean start. Without it a leftover item
    // would distort the counts in the tests.
    ASSERT_TRUE(storedItemsWithService(kTokenService).empty());
    ASSERT_TRUE(storedItemsWithService(kCodeService).empty());
  }

  // Prints only the number of lines, not their text.
  void expectNothingLogged() {
    EXPECT_TRUE(log_.lines().empty()) << log_.lines().size() << " line(s) logged";
  }

  LogCapture log_;
};

TEST_F(TokenStoreTest, ReadingTheCodeWithNothingStoredIsFalseAndQuiet) {
  std::string code = "untouched";
  std::string server = "untouched";
  EXPECT_FALSE(VPTokenStore::getEphemeralCodeAndServer(&code, &server));
  expectNothingLogged();
}

// An absent token is not an error, unlike an absent code, for which the getter returns false. The
// outputs start with stale values to prove that they are reset and not merely left alone.
TEST_F(TokenStoreTest, ReadingTheTokenWithNothingStoredIsTrueWithEmptyOutputs) {
  std::vector<unsigned char> token = bytes("stale");
  std::string server = "stale.example";
  std::optional<std::string> account = "stale@example.com";
  EXPECT_TRUE(VPTokenStore::getTokenAndServerAndAccount(&token, &server, &account));
  EXPECT_TRUE(token.empty());
  EXPECT_EQ(server, "");
  EXPECT_EQ(account, std::nullopt);
  expectNothingLogged();
}

// Deleting is repeatable: having nothing to delete counts as success and not as item-not-found.
TEST_F(TokenStoreTest, ClearingWithNothingStoredSucceedsQuietly) {
  EXPECT_EQ(VPTokenStore::deleteItemForService(kCodeService), VPKeychainSuccess);
  EXPECT_TRUE(VPTokenStore::clearEphemeralCode());
  expectNothingLogged();
}

TEST_F(TokenStoreTest, TokenItemIsStoredUnderTheGenericPasswordSchema) {
  const auto token = bytes("token-schema-check");
  ASSERT_TRUE(
      VPTokenStore::setTokenForServerAndAccount(token, "print.example:8443", "user@example.com"));

  auto items = storedItemsWithService(kTokenService);
  ASSERT_EQ(items.size(), 1U);
  // The whole map is compared, so an additional attribute would fail too. The server, port
  // included, is kept under "generic".
  std::map<std::string, std::string> expected{{"xdg:schema", "com.corvana.pdes.GenericPassword"},
                                              {"service", "Nubis Print Registration"},
                                              {"creator", kCreatorCRVN},
                                              {"account", "user@example.com"},
                                              {"generic", "print.example:8443"}};
  EXPECT_EQ(items[0].attributes, expected);
  // Wrapped in EXPECT_TRUE so that a mismatch does not print the secret bytes.
  EXPECT_TRUE(items[0].secret == token);
  expectNothingLogged();
}

TEST_F(TokenStoreTest, TokenBytesRoundTripUnchanged) {
  const auto token = everyByteValue();
  ASSERT_TRUE(
      VPTokenStore::setTokenForServerAndAccount(token, "print.example", "user@example.com"));

  std::vector<unsigned char> readToken;
  std::string server;
  std::optional<std::string> account;
  ASSERT_TRUE(VPTokenStore::getTokenAndServerAndAccount(&readToken, &server, &account));
  EXPECT_TRUE(readToken == token) << "read " << readToken.size() << " bytes of " << token.size();
  EXPECT_EQ(server, "print.example");
  EXPECT_EQ(account, "user@example.com");
  expectNothingLogged();
}

// The lookup must not depend on server or account, since both change between the writes and there
// must still be one item. Had they been part of the match, the second write would have added a
// second item.
TEST_F(TokenStoreTest, SecondWriteUpdatesTheOneItemInPlace) {
  ASSERT_TRUE(VPTokenStore::setTokenForServerAndAccount(bytes("first-token"), "first.example",
                                                        "first@example.com"));
  auto before = ownItems(kTokenService);
  ASSERT_EQ(before.size(), 1U);

  const auto second = bytes("second-token");
  ASSERT_TRUE(VPTokenStore::setTokenForServerAndAccount(second, "second.example:444",
                                                        "second@example.com"));

  auto after = ownItems(kTokenService);
  ASSERT_EQ(after.size(), 1U);
  // The object path identifies the item in the keyring; an equal path means that its contents were
  // changed rather than a new item created.
  EXPECT_EQ(after[0].path, before[0].path) << "the item was replaced, not updated";
  EXPECT_TRUE(after[0].secret == second);
  EXPECT_EQ(after[0].attributes["generic"], "second.example:444");
  EXPECT_EQ(after[0].attributes["account"], "second@example.com");

  std::vector<unsigned char> token;
  std::string server;
  std::optional<std::string> account;
  ASSERT_TRUE(VPTokenStore::getTokenAndServerAndAccount(&token, &server, &account));
  EXPECT_TRUE(token == second);
  EXPECT_EQ(server, "second.example:444");
  EXPECT_EQ(account, "second@example.com");
}

TEST_F(TokenStoreTest, WriteWithoutAccountKeepsTheStoredAccount) {
  ASSERT_TRUE(VPTokenStore::setTokenForServerAndAccount(bytes("first-token"), "first.example",
                                                        "kept@example.com"));
  const auto second = bytes("second-token");
  ASSERT_TRUE(VPTokenStore::setTokenForServerAndAccount(second, "second.example", std::nullopt));

  ASSERT_EQ(ownItems(kTokenService).size(), 1U);
  std::vector<unsigned char> token;
  std::string server;
  std::optional<std::string> account;
  ASSERT_TRUE(VPTokenStore::getTokenAndServerAndAccount(&token, &server, &account));
  EXPECT_TRUE(token == second);
  EXPECT_EQ(server, "second.example");
  EXPECT_EQ(account, "kept@example.com");
}

TEST_F(TokenStoreTest, FirstWriteWithoutAccountStoresNoAccount) {
  ASSERT_TRUE(
      VPTokenStore::setTokenForServerAndAccount(bytes("token"), "print.example", std::nullopt));

  auto items = ownItems(kTokenService);
  ASSERT_EQ(items.size(), 1U);
  // The attribute must be absent, not empty, so that reading can return nullopt instead of an
  // empty account.
  EXPECT_FALSE(items[0].attributes.contains("account"));

  std::vector<unsigned char> token;
  std::string server;
  std::optional<std::string> account = "stale@example.com";
  ASSERT_TRUE(VPTokenStore::getTokenAndServerAndAccount(&token, &server, &account));
  EXPECT_EQ(account, std::nullopt);
  EXPECT_EQ(server, "print.example");
}

// The code and the token are items under different services. Writing a code for a second server
// replaces the first, and clearing it must leave the token alone.
TEST_F(TokenStoreTest, EphemeralCodeIsWrittenReadAndCleared) {
  ASSERT_TRUE(VPTokenStore::setTokenForServerAndAccount(bytes("token-beside-code"), "print.example",
                                                        "user@example.com"));
  ASSERT_TRUE(VPTokenStore::setEphemeralCodeForServer("code-one", "one.example"));
  ASSERT_TRUE(VPTokenStore::setEphemeralCodeForServer("code-two", "two.example:8443"));

  auto items = ownItems(kCodeService);
  ASSERT_EQ(items.size(), 1U);
  EXPECT_FALSE(items[0].attributes.contains("account"));

  std::string code;
  std::string server;
  ASSERT_TRUE(VPTokenStore::getEphemeralCodeAndServer(&code, &server));
  EXPECT_TRUE(code == "code-two");
  EXPECT_EQ(server, "two.example:8443");

  ASSERT_TRUE(VPTokenStore::clearEphemeralCode());
  EXPECT_TRUE(storedItemsWithService(kCodeService).empty());
  EXPECT_FALSE(VPTokenStore::getEphemeralCodeAndServer(&code, &server));
  EXPECT_EQ(ownItems(kTokenService).size(), 1U) << "clearing the code touched the token";
  expectNothingLogged();
}

TEST_F(TokenStoreTest, ItemReferenceDeletesThatItem) {
  ASSERT_TRUE(
      VPTokenStore::setTokenForServerAndAccount(bytes("token"), "print.example", std::nullopt));

  // Starts out empty and is filled by the lookup; deleting through it must remove the stored item
  // itself.
  VPKeychainItemRef item;
  ASSERT_EQ(VPTokenStore::getKeychainItemForService(&item, kTokenService), VPKeychainSuccess);
  ASSERT_TRUE(item);
  EXPECT_EQ(VPKeychainDeleteItem(item), VPKeychainSuccess);
  EXPECT_TRUE(storedItemsWithService(kTokenService).empty());

  // A fresh reference, so the last check shows that a failed lookup leaves it empty.
  VPKeychainItemRef none;
  EXPECT_EQ(VPTokenStore::getKeychainItemForService(&none, kTokenService), VPKeychainItemNotFound);
  EXPECT_FALSE(none);
}

TEST_F(TokenStoreTest, ServerThatIsNotTextIsRefusedWithoutTouchingTheItem) {
  const auto token = bytes("good-token");
  ASSERT_TRUE(
      VPTokenStore::setTokenForServerAndAccount(token, "print.example", "user@example.com"));

  // The byte 0xff cannot occur in UTF-8, so this server cannot be stored as a text attribute.
  const std::vector<unsigned char> notText{'a', 0xff, 'b'};
  EXPECT_EQ(VPTokenStore::addOrUpdateKeychainItemForServiceWithValueAndAccountAndGenericAttribute(
                kTokenService, bytes("other-token"), std::nullopt, notText),
            VPKeychainParam);

  // The refused call carried another token as well. Finding the old secret and the old server
  // shows that nothing was written before the check, not even in part.
  auto items = ownItems(kTokenService);
  ASSERT_EQ(items.size(), 1U);
  EXPECT_TRUE(items[0].secret == token);
  EXPECT_EQ(items[0].attributes["generic"], "print.example");
}

// Items that share the service but are not of the store's kind.
struct ForeignKind {
  const char* name;
  std::map<std::string, std::string> attributes;  // besides the service
};

// GoogleTest finds this by its name and argument type and uses it to show the parameter; otherwise
// it would print the raw bytes of the struct.
void PrintTo(const ForeignKind& kind, std::ostream* out) {
  *out << kind.name;
}

class ForeignItemTest : public TokenStoreTest, public ::testing::WithParamInterface<ForeignKind> {
 protected:
  // Adds the requested service and a recognisable server and account to the attributes of the
  // kind. If one of these values turns up in a result, the store has read the wrong item.
  std::map<std::string, std::string> foreignAttributes(const std::string& service) const {
    auto attributes = GetParam().attributes;
    attributes["service"] = service;
    attributes["generic"] = "foreign.example";
    attributes["account"] = "foreign@example.com";
    return attributes;
  }

  void storeForeign(const std::string& service) {
    ASSERT_TRUE(store_testing::storeItemWithSecretTool(foreignAttributes(service), kForeignSecret));
    // Holds because SetUp emptied the service, so this must be called before the store writes
    // there, and only once for each service.
    ASSERT_EQ(storedItemsWithService(service).size(), 1U);
  }

  void expectForeignUnchanged(const std::string& service) {
    int found = 0;
    for (auto& item : storedItemsWithService(service)) {
      // The store's own item may sit beside the foreign one, so the secret tells them apart. A
      // changed secret therefore counts as not found and fails the final count.
      if (item.secret == bytes(kForeignSecret)) {
        ++found;
        auto expected = foreignAttributes(service);
        if (!expected.contains("xdg:schema"))
          expected["xdg:schema"] = item.attributes["xdg:schema"];
        EXPECT_EQ(item.attributes, expected);
      }
    }
    EXPECT_EQ(found, 1) << "the foreign item of " << service << " was changed or removed";
  }

  static constexpr const char* kForeignSecret = "foreign-secret";
};

// Foreign items under both services must look like an empty keyring: the token getter succeeds
// with empty outputs and the code getter returns false. They are not worth a log line either.
TEST_P(ForeignItemTest, IsNotRead) {
  storeForeign(kTokenService);
  storeForeign(kCodeService);

  std::vector<unsigned char> token;
  std::string server;
  std::optional<std::string> account;
  EXPECT_TRUE(VPTokenStore::getTokenAndServerAndAccount(&token, &server, &account));
  EXPECT_TRUE(token.empty());
  EXPECT_EQ(server, "");
  EXPECT_EQ(account, std::nullopt);

  std::string code;
  EXPECT_FALSE(VPTokenStore::getEphemeralCodeAndServer(&code, &server));
  expectNothingLogged();
}

TEST_P(ForeignItemTest, IsNotUpdated) {
  storeForeign(kTokenService);
  const auto token = bytes("own-token");
  ASSERT_TRUE(VPTokenStore::setTokenForServerAndAccount(token, "own.example", std::nullopt));

  expectForeignUnchanged(kTokenService);
  auto own = ownItems(kTokenService);
  // The write must have added an item of its own beside the foreign one, since there was none to
  // update.
  ASSERT_EQ(own.size(), 1U);
  EXPECT_TRUE(own[0].secret == token);
  EXPECT_FALSE(own[0].attributes.contains("account")) << "the account came from the foreign item";

  std::vector<unsigned char> readToken;
  std::string server;
  std::optional<std::string> account;
  ASSERT_TRUE(VPTokenStore::getTokenAndServerAndAccount(&readToken, &server, &account));
  EXPECT_TRUE(readToken == token);
  EXPECT_EQ(server, "own.example");
}

// Clears twice, first with only the foreign item present and then with an own code beside it. The
// first shows that a foreign item alone is not taken for a match, the second that deletion picks
// the right one of two.
TEST_P(ForeignItemTest, IsNotDeleted) {
  storeForeign(kCodeService);
  EXPECT_TRUE(VPTokenStore::clearEphemeralCode());
  expectForeignUnchanged(kCodeService);

  ASSERT_TRUE(VPTokenStore::setEphemeralCodeForServer("own-code", "own.example"));
  EXPECT_TRUE(VPTokenStore::clearEphemeralCode());
  expectForeignUnchanged(kCodeService);
  EXPECT_TRUE(ownItems(kCodeService).empty());
  expectNothingLogged();
}

// Each kind differs from the store's own items in one respect: the creator is missing, the creator
// is one higher (1129469519 against 1129469518), or the class is another. Dropping either
// condition from the store's search would thus fail at least one kind. With three tests and three
// kinds this makes nine runs.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ForeignItemTest,
    ::testing::Values(
        ForeignKind{"NoCreator", {{"xdg:schema", VPKeychainClassGenericPassword}}},
        ForeignKind{"OtherCreator",
                    {{"xdg:schema", VPKeychainClassGenericPassword}, {"creator", "1129469519"}}},
        ForeignKind{"OtherClass",
                    {{"xdg:schema", "org.freedesktop.Secret.Generic"}, {"creator", kCreatorCRVN}}}),
    [](const ::testing::TestParamInfo<ForeignKind>& kind) { return std::string(kind.param.name); });

}  // namespace
