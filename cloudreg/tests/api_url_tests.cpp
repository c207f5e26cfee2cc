// How the service client builds its URLs from the server text and encodes query parts.
#include "VPAPI.h"
#include "VPError.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

// One server text and the result expected from both URL builders. The rows below feed it to the
// path-only form and to the query form without a query, so the two can't drift apart in what they
// accept.
struct URLCase {
  std::string server;
  std::optional<std::string> url;  // for the path "/p"; nullopt: no URL
};

// gtest picks this up when it prints a parameter, so a failing row is named by its server text;
// without it the message would show the struct's raw bytes.
std::ostream& operator<<(std::ostream& out, const URLCase& c) {
  return out << '"' << c.server << '"';
}

class URLBuilding : public testing::TestWithParam<URLCase> {};

TEST_P(URLBuilding, MakesHttpsURLOnlyFromHostAndPort) {
  EXPECT_EQ(VPAPI::URLWithServerPath(GetParam().server, "/p"), GetParam().url);
  // A nullopt query must add nothing, not even a "?", which is why the same expected text serves
  // both calls.
  EXPECT_EQ(VPAPI::URLWithServerPathQuery(GetParam().server, "/p", std::nullopt), GetParam().url);
}

// The port is read as a leading number: "abc" and an empty port give 0, "444abc" gives 444 and
// "0444" loses its zero. Range and characters are judged apart from that: 65535 passes, 99999 and
// -1 don't, and "444 " is refused for its space although "444abc" is taken. An IPv6 literal keeps
// its brackets, while a name in brackets or a zone id gives no URL. The suite is registered as
// Servers/URLBuilding, so the plain tests below can share the name.
INSTANTIATE_TEST_SUITE_P(
    Servers, URLBuilding,
    testing::Values(
        URLCase{"example.test", "https://example.test/p"},
        URLCase{"example.test:444", "https://example.test:444/p"},
        URLCase{"example.test:abc", "https://example.test:0/p"},
        URLCase{"example.test:", "https://example.test:0/p"},
        URLCase{"example.test:444abc", "https://example.test:444/p"},
        URLCase{"example.test:0444", "https://example.test:444/p"},
        URLCase{"example.test:65535", "https://example.test:65535/p"},
        URLCase{"127.0.0.1:8443", "https://127.0.0.1:8443/p"},
        URLCase{"reg-eu_2.quorvel.example", "https://reg-eu_2.quorvel.example/p"},
        URLCase{"[::1]", "https://[::1]/p"}, URLCase{"[::1]:444", "https://[::1]:444/p"},
        URLCase{"[2001:db8::7]:abc", "https://[2001:db8::7]:0/p"},
        // Anything that could carry the request elsewhere, or that a URL parser reads otherwise.
        URLCase{"", std::nullopt}, URLCase{":444", std::nullopt},
        URLCase{"example.test/evil", std::nullopt}, URLCase{"example.test:444/evil", std::nullopt},
        URLCase{"user@example.test", std::nullopt}, URLCase{"user:pw@example.test", std::nullopt},
        URLCase{"example.test:444@evil.test", std::nullopt},
        URLCase{"https://example.test", std::nullopt}, URLCase{"example.test?x=1", std::nullopt},
        URLCase{"example.test#frag", std::nullopt}, URLCase{"example.test:444#frag", std::nullopt},
        URLCase{"evil.test\\@example.test", std::nullopt}, URLCase{"exa mple.test", std::nullopt},
        URLCase{" example.test", std::nullopt}, URLCase{"example.test\r\nX: y", std::nullopt},
        URLCase{"example.test:444 ", std::nullopt}, URLCase{"example.test:-1", std::nullopt},
        URLCase{"example.test:99999", std::nullopt}, URLCase{"ex%61mple.test", std::nullopt},
        URLCase{"\xC3\xA9xample.test", std::nullopt},
        URLCase{"evil.test\xEF\xBC\x8F"
                "example.test",
                std::nullopt},  // fullwidth solidus
        URLCase{"[::1", std::nullopt}, URLCase{"[::1]x", std::nullopt},
        URLCase{"[::1]:444/x", std::nullopt}, URLCase{"[fe80::1%25eth0]", std::nullopt},
        URLCase{"[evil.test]", std::nullopt}));

// Pins the escaping: a space becomes %20 and not "+", hex digits are lower case, and UTF-8 is
// escaped byte by byte, so C3 A9 gives %c3%a9. Names are escaped like values: "a=b" becomes a%3db,
// leaving the separator as the one raw "=".
TEST(URLBuilding, EncodesQueryNamesAndValuesAsComponents) {
  struct Case {
    // A map iterates in name order, so a=1 comes before b=2 and the whole URL can be compared as
    // text.
    std::map<std::string, std::string> query;
    std::string url;
  };
  const Case cases[] = {
      {{{"provider", "google"}}, "https://h.test/p?provider=google"},
      {{{"a", "1"}, {"b", "2"}}, "https://h.test/p?a=1&b=2"},
      {{{"code", "a b&c=d+e/\xC3\xA9%#?"}},
       "https://h.test/p?code=a%20b%26c%3dd%2be%2f%c3%a9%25%23%3f"},
      {{{"a=b", "c"}}, "https://h.test/p?a%3db=c"},
      {{{"empty", ""}}, "https://h.test/p?empty="},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VPAPI::URLWithServerPathQuery("h.test", "/p", c.query), c.url);
}

// Slashes stay, but "?" and "#" in a path are escaped to %3f and %23, so neither can start a query
// or a fragment.
TEST(URLBuilding, KeepsThePathAPath) {
  EXPECT_EQ(VPAPI::URLWithServerPath("h.test:8", "/api/x y/?#z"),
            "https://h.test:8/api/x%20y/%3f%23z");
  // An empty map counts as no query: no "?" is left at the end.
  EXPECT_EQ(VPAPI::URLWithServerPathQuery("h.test", "/api", std::map<std::string, std::string>{}),
            "https://h.test/api");
}

TEST(URLBuilding, UnsafeServerGivesNoURLEvenWithQuery) {
  EXPECT_EQ(VPAPI::URLWithServerPathQuery("evil.test/x?", "/p",
                                          std::map<std::string, std::string>{{"a", "b"}}),
            std::nullopt);
}

TEST(VPAPIObject, KeepsServerAndFixedVersion) {
  const auto api = VPAPI::APIWithServer("reg.example.test:444");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->server(), "reg.example.test:444");
  EXPECT_EQ(api->versionHeaderValue(), "macos-8.114.511.0");
  EXPECT_EQ(VPAPI("x").versionHeaderValue(), "macos-8.114.511.0");
}

TEST(VPErrorRecord, FullDescriptionNamesDomainCodeTextAndUnderlyingError) {
  const VPError plain = VPAPIErrorWithDescription("An unexpected error occured.");
  EXPECT_EQ(plain.domain, "com.corvana.pdes.k4.api");
  EXPECT_EQ(plain.code, 4097);
  EXPECT_EQ(plain.description, "An unexpected error occured.");
  EXPECT_EQ(plain.underlying, nullptr);
  // With no underlying error the text ends after the description; the nested case below appends
  // the inner error's own full description in braces.
  EXPECT_EQ(plain.fullDescription(),
            "Error Domain=com.corvana.pdes.k4.api Code=4097 \"An unexpected error occured.\"");

  const VPError nested = VPAPIErrorWithDescription(
      "Server is not responding",
      std::make_shared<const VPError>(VPError{"inner.domain", 7, "inner text", nullptr}));
  EXPECT_EQ(nested.fullDescription(),
            "Error Domain=com.corvana.pdes.k4.api Code=4097 \"Server is not responding\" "
            "UnderlyingError={Error Domain=inner.domain Code=7 \"inner text\"}");
}

TEST(VPErrorRecord, LocalizedTextFallsBackToEnglish) {
  EXPECT_EQ(VPLocalized("An unexpected error occured"), "An unexpected error occured");
}

}  // namespace
