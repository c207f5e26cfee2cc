// psfilter's job settings: option string parsing, kinds of values, the PPD's choices.
#include "CVPrintOptions.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using test_support::TempDir;
using testsupport::ScopedEnv;

namespace {

using testsupport::writeIn;

using testsupport::PrintTo;

// The ends of the 64-bit range, at which number text is expected to stop: 9223372036854775808 is
// one more than kMax and must read as kMax, not wrap round to a negative number.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// The helpers return an optional so that one table column can hold a value or std::nullopt, and so
// that EXPECT_EQ can compare it directly with what valueForKey returns.
std::optional<CVOptionValue> text(const char* s) {
  return CVOptionValue::text(s);
}
std::optional<CVOptionValue> integer(std::int64_t n) {
  return CVOptionValue::integer(n);
}
std::optional<CVOptionValue> boolean(bool b) {
  return CVOptionValue::boolean(b);
}

// expected is std::nullopt where the key must be absent, which is a different result from a key
// that is present with empty text or zero.
struct TypingCase {
  const char* optionString;
  const char* key;
  std::optional<CVOptionValue> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TypingCase. Without it a failing row would be shown as the raw bytes of its pointers.
void PrintTo(const TypingCase& row, std::ostream* os) {
  *os << '"' << row.optionString << "\" " << row.key;
}

class OptionTyping : public ::testing::TestWithParam<TypingCase> {};

TEST_P(OptionTyping, StoresTheValueWithItsKind) {
  // With PPD unset the map holds only what the option string gives, so no marked choice can answer
  // for a key that a row expects to be missing.
  ScopedEnv noPPD("PPD", std::nullopt);
  const auto& c = GetParam();
  CVPrintOptions options(c.optionString);
  EXPECT_EQ(options.valueForKey(c.key), c.expected) << c.optionString;
}

// A lower-case "..n." or "..b." at the end of a name is taken off and sets the kind:
// "copies..n.=3" is integer 3 under "copies" and nothing under the full name. In upper case it
// stays part of the name and the value stays text. Without a marker "true" is stored as "True",
// while "TRUE" and "yes" are kept as written. A marked number is read as far as its digits go, so
// "12px" gives 12 and "abc" gives 0.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionTyping,
    ::testing::Values(
        TypingCase{"a=true b=false c=TRUE", "a", text("True")},
        TypingCase{"a=true b=false c=TRUE", "b", text("False")},
        TypingCase{"a=true b=false c=TRUE", "c", text("TRUE")},
        TypingCase{"a=yes", "a", text("yes")}, TypingCase{"copies..n.=3", "copies", integer(3)},
        TypingCase{"copies..n.=3", "copies..n.", std::nullopt},
        TypingCase{"x..n.=abc", "x", integer(0)}, TypingCase{"x..n.=true", "x", integer(0)},
        TypingCase{"x..n.=12px", "x", integer(12)}, TypingCase{"x..n.=", "x", integer(0)},
        TypingCase{"x..n.='  -42'", "x", integer(-42)}, TypingCase{"x..n.=+7", "x", integer(7)},
        TypingCase{"x..n.=9223372036854775807", "x", integer(kMax)},
        TypingCase{"x..n.=9223372036854775808", "x", integer(kMax)},
        TypingCase{"x..n.=-9223372036854775808", "x", integer(kMin)},
        TypingCase{"x..n.=-99999999999999999999999", "x", integer(kMin)},
        TypingCase{"flag..b.=true", "flag", boolean(true)},
        TypingCase{"flag..b.=yes", "flag", boolean(true)},
        TypingCase{"flag..b.=007", "flag", boolean(true)},
        TypingCase{"flag..b.=-1", "flag", boolean(true)},
        TypingCase{"flag..b.=0", "flag", boolean(false)},
        TypingCase{"flag..b.=00", "flag", boolean(false)},
        TypingCase{"flag..b.=no", "flag", boolean(false)},
        TypingCase{"flag..b.=false", "flag", boolean(false)},
        TypingCase{"flag..b.=", "flag", boolean(false)}, TypingCase{"x..N.=5", "x..N.", text("5")},
        TypingCase{"x..N.=5", "x", std::nullopt}, TypingCase{"x..B.=1", "x..B.", text("1")},
        TypingCase{"..n.=7", "", integer(7)}, TypingCase{"..b.=t", "", boolean(true)},
        // libcups shorthands for options written without a value
        TypingCase{"duplex", "duplex", text("True")},
        TypingCase{"nocollate", "collate", text("False")},
        TypingCase{"title='Quarterly report'", "title", text("Quarterly report")},
        TypingCase{"", "anything", std::nullopt}));

// One text with its expected reading as a number and as a boolean; the two are independent columns
// because neither follows from the other.
struct ConversionCase {
  const char* text;
  std::int64_t integer;
  bool boolean;
};

void PrintTo(const ConversionCase& row, std::ostream* os) {
  *os << '"' << row.text << '"';
}

class TextConversion : public ::testing::TestWithParam<ConversionCase> {};

// Both conversions get the same text because they can disagree: "y" has no digits and is 0 as an
// integer, yet it is true as a boolean.
TEST_P(TextConversion, IntegerAndBooleanValues) {
  const auto& c = GetParam();
  EXPECT_EQ(CVIntegerValueOfText(c.text), c.integer) << '"' << c.text << '"';
  EXPECT_EQ(CVBooleanValueOfText(c.text), c.boolean) << '"' << c.text << '"';
}

// Only one sign is accepted and digits must follow it directly, so "+-1" and "- 1" are both 0.
// Reading stops at the first character that is no digit, so "1e5" is 1, not 100000. The last row
// is 2 to the power of 64, which unsigned 64-bit arithmetic would wrap to 0; kMax with a true
// boolean shows that the value is clamped instead.
INSTANTIATE_TEST_SUITE_P(
    Table, TextConversion,
    ::testing::Values(ConversionCase{"True", 0, true}, ConversionCase{"False", 0, false},
                      ConversionCase{"", 0, false}, ConversionCase{"  \t12px", 12, true},
                      ConversionCase{"-0", 0, false}, ConversionCase{"+-1", 0, false},
                      ConversionCase{"- 1", 0, false}, ConversionCase{"0009", 9, true},
                      ConversionCase{"1e5", 1, true}, ConversionCase{"y", 0, true},
                      ConversionCase{"Nope", 0, false},
                      ConversionCase{"18446744073709551616", kMax, true}));

TEST(PrintOptions, WithoutPPDHasNoHandleAndTheDefaultPageSize) {
  ScopedEnv noPPD("PPD", std::nullopt);
  CVPrintOptions options("");
  EXPECT_EQ(options.ppd(), nullptr);
  EXPECT_TRUE(options.allOptions().empty());
  // The fallback is wider than it is tall, 842 by 596, while A4 from the example PPD is 595 by
  // 842, so the numbers show which of the two sources answered.
  const CVPageSize size = options.pageSize();
  EXPECT_EQ(size.width, 842.0);
  EXPECT_EQ(size.height, 596.0);
}

TEST(PrintOptions, UnreadablePPDIsTreatedAsNone) {
  TempDir dir;
  // The file exists and holds text, so what fails here is parsing the PPD and not finding its
  // path.
  ScopedEnv ppd("PPD", writeIn(dir, "broken.ppd", "not a PPD at all\n"));
  CVPrintOptions options("Duplex=DuplexTumble");
  EXPECT_EQ(options.ppd(), nullptr);
  // Exactly one entry: the job's own option survives the failed PPD, and nothing is added beside
  // it.
  EXPECT_EQ(options.allOptions().size(), 1u);
  EXPECT_EQ(options.valueForKey("Duplex"), text("DuplexTumble"));
}

TEST(PrintOptions, MarkedChoicesOfTheExamplePPDAreTheBase) {
  ScopedEnv ppd("PPD", std::string(EXAMPLE_PPD));
  // The job gives no options, so the values read below can come only from the choices marked in
  // the PPD.
  CVPrintOptions options("");
  ASSERT_NE(options.ppd(), nullptr);
  EXPECT_EQ(options.valueForKey("PageSize"), text("A4"));
  EXPECT_EQ(options.valueForKey("Duplex"), text("None"));
  EXPECT_EQ(options.valueForKey("InputSlot"), text("Auto"));
  EXPECT_EQ(options.valueForKey("BookletPaperSize"), text("None"));
  EXPECT_EQ(options.valueForKey("PrintMode"), text("Normal"));
  // An on/off option of the PPD arrives as the text "False", not as a boolean, so callers have to
  // compare it as text.
  EXPECT_EQ(options.valueForKey("UseOpenDirectoryForAuthentication"), text("False"));
  const CVPageSize size = options.pageSize();
  EXPECT_EQ(size.width, 595.0);
  EXPECT_EQ(size.height, 842.0);
}

TEST(PrintOptions, JobOptionOverridesTheMarkedChoiceInMapAndPPD) {
  ScopedEnv ppd("PPD", std::string(EXAMPLE_PPD));
  CVPrintOptions options("Duplex=DuplexTumble PageSize=Letter");
  ASSERT_NE(options.ppd(), nullptr);
  EXPECT_EQ(options.valueForKey("Duplex"), text("DuplexTumble"));
  // This asks libcups directly. The job's choice must be marked in the PPD handle too, because
  // code that works from the handle never looks at the map.
  const ppd_choice_t* marked = ppdFindMarkedChoice(options.ppd(), "Duplex");
  ASSERT_NE(marked, nullptr);
  EXPECT_STREQ(marked->choice, "DuplexTumble");
  // 612 by 792 points is Letter, so pageSize follows the job's PageSize and not the A4 that the
  // PPD marks by default.
  const CVPageSize size = options.pageSize();
  EXPECT_EQ(size.width, 612.0);
  EXPECT_EQ(size.height, 792.0);
}

TEST(PrintOptions, JobOptionMarkedThroughAnIPPNameReachesTheMap) {
  // cupsMarkOptions turns sides= into the PPD's Duplex choice before the map is built.
  ScopedEnv ppd("PPD", std::string(EXAMPLE_PPD));
  CVPrintOptions options("sides=two-sided-short-edge");
  EXPECT_EQ(options.valueForKey("Duplex"), text("DuplexTumble"));
  // The IPP name stays in the map beside the PPD keyword it was turned into, so both lookups
  // succeed.
  EXPECT_EQ(options.valueForKey("sides"), text("two-sided-short-edge"));
}

TEST(PrintOptions, PageSizeFallsBackWhenThePPDDoesNotKnowTheName) {
  ScopedEnv ppd("PPD", std::string(EXAMPLE_PPD));
  CVPrintOptions options("PageSize=Postcard");
  // The unknown name is still stored, so finding a PageSize in the map does not prove that the PPD
  // has such a size.
  EXPECT_EQ(options.valueForKey("PageSize"), text("Postcard"));
  const CVPageSize size = options.pageSize();
  EXPECT_EQ(size.width, 842.0);
  EXPECT_EQ(size.height, 596.0);

  // An integer cannot name a page size, so this lookup must end in the same fallback as an unknown
  // name.
  options.setValueForKey(integer(4), "PageSize");
  EXPECT_EQ(options.pageSize().width, 842.0);
}

// existing is what the slot holds before the default is offered; std::nullopt there means that the
// slot is empty.
struct DefaultCase {
  const char* name;
  std::optional<CVOptionValue> existing;
  std::optional<CVOptionValue> defaultValue;
  std::optional<CVOptionValue> expected;
};

class DefaultValues : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultValues, OnlyAnEmptySlotTakesTheDefault) {
  ScopedEnv noPPD("PPD", std::nullopt);
  const auto& c = GetParam();
  CVPrintOptions options("");
  // Storing std::nullopt under a key that is not there leaves it missing, which lets the same body
  // serve the rows with and without an existing value.
  options.setValueForKey(c.existing, "key");
  options.setDefaultValueForKey(c.defaultValue, "key");
  EXPECT_EQ(options.valueForKey("key"), c.expected);
}

// Empty text, an integer and false all count as set and keep their place, even when the default is
// of another kind. Offering std::nullopt to an empty slot leaves it empty.
INSTANTIATE_TEST_SUITE_P(
    Table, DefaultValues,
    ::testing::Values(DefaultCase{"missing", std::nullopt, text("alice"), text("alice")},
                      DefaultCase{"emptyText", text(""), text("alice"), text("")},
                      DefaultCase{"otherKind", integer(5), text("alice"), integer(5)},
                      DefaultCase{"falseBoolean", boolean(false), boolean(true), boolean(false)},
                      DefaultCase{"noneDefault", std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(PrintOptions, JobValueWinsOverTheFiltersDefault) {
  ScopedEnv noPPD("PPD", std::nullopt);
  // The job's value is in the map as soon as the constructor returns, so the default offered
  // afterwards comes too late to replace it.
  CVPrintOptions options("com.corvana.username=bob");
  options.setDefaultValueForKey(CVOptionValue::text("alice"), "com.corvana.username");
  EXPECT_EQ(options.valueForKey("com.corvana.username"), text("bob"));
}

TEST(PrintOptions, SettingNoneRemovesAndTheDefaultIsNeverStored) {
  ScopedEnv noPPD("PPD", std::nullopt);
  CVPrintOptions options("Duplex=DuplexNoTumble");
  // Setting std::nullopt is how a key is removed; there is no stored "none" value.
  options.setValueForKey(std::nullopt, "Duplex");
  EXPECT_EQ(options.valueForKey("Duplex"), std::nullopt);
  EXPECT_EQ(options.valueForKeyWithDefault("Duplex", text("None")), text("None"));
  // Read once more after the call with a default: that call hands the default back to its caller
  // without putting it into the map.
  EXPECT_EQ(options.valueForKey("Duplex"), std::nullopt);
  EXPECT_EQ(options.valueForKeyWithDefault("Duplex", std::nullopt), std::nullopt);

  options.setValueForKey(text("DuplexTumble"), "Duplex");
  EXPECT_EQ(options.valueForKeyWithDefault("Duplex", text("None")), text("DuplexTumble"));
}

// Neither case nor a trailing blank is forgiven when a key is looked up.
TEST(PrintOptions, NamesAreExact) {
  ScopedEnv noPPD("PPD", std::nullopt);
  CVPrintOptions options("Duplex=DuplexTumble");
  EXPECT_EQ(options.valueForKey("duplex"), std::nullopt);
  EXPECT_EQ(options.valueForKey("Duplex "), std::nullopt);
}

// stored goes into the map under "key" and query is the plain string it is compared with.
struct StringCompareCase {
  const char* name;
  std::optional<CVOptionValue> stored;
  const char* query;
  CVStringCompareOptions flags;
  bool expected;
};

class StringComparison : public ::testing::TestWithParam<StringCompareCase> {};

TEST_P(StringComparison, ComparesTextOnly) {
  ScopedEnv noPPD("PPD", std::nullopt);
  const auto& c = GetParam();
  CVPrintOptions options("");
  options.setValueForKey(c.stored, "key");
  EXPECT_EQ(options.valueForKeyIsEqualToStringOptions("key", c.query, c.flags), c.expected);
  // The shorter call takes no flags, so only rows with flags 0 can go through it, and there both
  // calls must agree.
  if (c.flags == 0) {
    EXPECT_EQ(options.valueForKeyIsEqualToString("key", c.query), c.expected);
  }
}

// Comparison is by canonical equivalence: U+00E9 equals "e" followed by U+0301, but the ligature
// U+FB01 is only compatible with "fi" and differs. Ignoring case uses full folding, so the sharp s
// equals "SS" although the lengths differ. Bytes that are not UTF-8 match only the same bytes. A
// missing value is not equal to the empty string.
INSTANTIATE_TEST_SUITE_P(
    Table, StringComparison,
    ::testing::Values(
        StringCompareCase{"composedAndDecomposed", text("caf\u00e9"), "cafe\u0301", 0, true},
        StringCompareCase{"decomposedAndComposed", text("cafe\u0301"), "caf\u00e9", 0, true},
        StringCompareCase{"angstromSign", text("\u212b"), "\u00c5", 0, true},
        StringCompareCase{"compatibilityIsNotEnough", text("\ufb01le"), "file", 0, false},
        StringCompareCase{"caseMatters", text("True"), "true", 0, false},
        StringCompareCase{"ignoreCase", text("True"), "true", CVCaseInsensitiveSearch, true},
        StringCompareCase{"ignoreCaseUpper", text("TRUE"), "true", CVCaseInsensitiveSearch, true},
        StringCompareCase{"ignoreCaseAndDecomposed", text("\u00c9T\u00c9"), "e\u0301te\u0301",
                          CVCaseInsensitiveSearch, true},
        StringCompareCase{"fullCaseFolding", text("Stra\u00dfe"), "STRASSE",
                          CVCaseInsensitiveSearch, true},
        StringCompareCase{"differentText", text("Tru"), "true", CVCaseInsensitiveSearch, false},
        StringCompareCase{"emptyText", text(""), "", 0, true},
        StringCompareCase{"integerIsNotText", integer(0), "0", 0, false},
        StringCompareCase{"booleanIsNotText", boolean(true), "True", CVCaseInsensitiveSearch,
                          false},
        StringCompareCase{"missing", std::nullopt, "", 0, false},
        StringCompareCase{"invalidUTF8MatchesOnlyItself", text("\xff"), "\xff", 0, true},
        StringCompareCase{"invalidUTF8", text("\xff"), "\xfe", CVCaseInsensitiveSearch, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// number is compared with whatever kind of value is stored, which is why stored is a whole option
// value and not an integer.
struct NumberCompareCase {
  const char* name;
  std::optional<CVOptionValue> stored;
  std::int64_t number;
  bool expected;
};

class NumberComparison : public ::testing::TestWithParam<NumberCompareCase> {};

TEST_P(NumberComparison, ComparesNumbersAndBooleansOnly) {
  ScopedEnv noPPD("PPD", std::nullopt);
  const auto& c = GetParam();
  CVPrintOptions options("");
  options.setValueForKey(c.stored, "key");
  EXPECT_EQ(options.valueForKeyIsEqualToNumber("key", c.number), c.expected);
}

// A boolean counts as exactly 1 or 0, so true does not equal 2. The text "0" and a missing key
// both fail to equal 0: a caller that tests for 0 does not get a match from an option nobody set.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberComparison,
    ::testing::Values(NumberCompareCase{"integerZero", integer(0), 0, true},
                      NumberCompareCase{"integerOther", integer(3), 0, false},
                      NumberCompareCase{"integerLarge", integer(kMin), kMin, true},
                      NumberCompareCase{"booleanTrueIsOne", boolean(true), 1, true},
                      NumberCompareCase{"booleanFalseIsZero", boolean(false), 0, true},
                      NumberCompareCase{"booleanTrueIsNotTwo", boolean(true), 2, false},
                      NumberCompareCase{"textZero", text("0"), 0, false},
                      NumberCompareCase{"missing", std::nullopt, 0, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(PrintOptions, MarkerOptionReadsAsANumberForTheColourMatchingRule) {
  ScopedEnv noPPD("PPD", std::nullopt);
  // Both options are looked up under the same name, since the marker is taken off. Only the first
  // is stored as a number; the second is the text "0" and fails the numeric comparison.
  CVPrintOptions withMarker("com.apple.print.PrintSettings.PMColorMatchingMode..n.=0");
  CVPrintOptions withoutMarker("com.apple.print.PrintSettings.PMColorMatchingMode=0");
  EXPECT_TRUE(withMarker.valueForKeyIsEqualToNumber(
      "com.apple.print.PrintSettings.PMColorMatchingMode", 0));
  EXPECT_FALSE(withoutMarker.valueForKeyIsEqualToNumber(
      "com.apple.print.PrintSettings.PMColorMatchingMode", 0));
}

}  // namespace
