// The bus's JSON value, its sessions and its logger.
#include "RelayManager.h"
#include "RelayTestSupport.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using relay_testing::isTrue;
using relay_testing::uniqueSessionName;
using RelayCore::json;
using RelayCore::Value;
using test_support::readFile;
using test_support::TempDir;

namespace {

// Exercises the JSON value that the bus passes around, then the sessions handed out by
// RelayManager, then the logger interface that a session can carry. Session tests drive a session
// through rCall with a text of the form alias.method and judge the returned Value, mainly with
// isTrue. Sessions are shared by name across the process, so these tests take a fresh name from
// uniqueSessionName. An interface has to be added under an alias before calls can reach it; this
// helper builds the configuration for that step, and its sessionId must match the session that
// receives the call, or the add is refused.
json httpConfig(const std::string& alias, const std::string& session) {
  json config = json::object();
  config["alias"] = alias;
  config["sessionId"] = session;
  return config;
}

// --- RelayCore::json -------------------------------------------------------------------------

TEST(RelayJson, MemberAccessCreatesNestedObjectsAndKeepsOrder) {
  // A default value is null and turns into an object at the first write through a key. The nested
  // write below does this twice, once for config and once for cfg.
  json config;
  EXPECT_TRUE(config.isNull());
  config["cfg"]["logfile"] = "C:\\logs\\connection_1.log";
  config["alias"] = "HTTP";
  config["sessionId"] = L"NVP";
  EXPECT_TRUE(config.isObject());
  EXPECT_TRUE(config.containsKey("cfg"));
  // containsKey looks at direct members only; logfile sits one level down, inside cfg.
  EXPECT_FALSE(config.containsKey("logfile"));
  EXPECT_EQ(config.stringify(),
            R"({"cfg":{"logfile":"C:\\logs\\connection_1.log"},"alias":"HTTP","sessionId":"NVP"})");
  // Reassignment replaces in place; the member keeps its position.
  config["cfg"] = 5;
  EXPECT_EQ(config.stringify(), R"({"cfg":5,"alias":"HTTP","sessionId":"NVP"})");
}

TEST(RelayJson, ConstReadsNeverCreateMembers) {
  // The const matters: the same lookup on a non-const value would create the member, as the test
  // above relies on.
  const json empty = json::object();
  // The second lookup goes through the null that the first one gave, so a chain of reads needs no
  // check between its steps.
  EXPECT_TRUE(empty["missing"]["deeper"].isNull());
  EXPECT_EQ(empty.size(), 0u);
}

TEST(RelayJson, PushBackBuildsArraysAndLeavesOtherTypesAlone) {
  // Starts as null; the first push_back turns it into an array.
  json headers;
  headers.push_back("Content-Type: application/json");
  headers.push_back(json::object());
  ASSERT_TRUE(headers.isArray());
  EXPECT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers.at(0).get<std::string>(), "Content-Type: application/json");
  // An index past the end gives null and does not throw.
  EXPECT_TRUE(headers.at(7).isNull());

  json text = "x";
  text.push_back(1);
  text["member"] = 2;  // a text has no members: no effect
  // Equality covers type and content, so this shows that neither write turned the text into an
  // array or an object.
  EXPECT_EQ(text, json("x"));
}

// Reads each value as a boolean, an integer and a text. A read of the wrong type gives false, 0 or
// the empty text; the one conversion is from float to integer, where 2.75 loses its fraction and
// gives 2, while 1e300 does not fit and gives 0.
TEST(RelayJson, TypedReadsGiveEmptyValuesOnMismatch) {
  struct Case {
    json value;
    json::Type type;
    bool asBool;
    std::int64_t asInteger;
    std::string asText;
  };
  // Nothing is coerced between types: 201 is not true, true is not 1, and the text "true" is not a
  // boolean.
  const std::vector<Case> cases = {
      {json(), json::Type::Null, false, 0, ""},
      {json(true), json::Type::Boolean, true, 0, ""},
      {json(false), json::Type::Boolean, false, 0, ""},
      {json(201), json::Type::Integer, false, 201, ""},
      {json(std::int64_t{-9000000000}), json::Type::Integer, false, -9000000000, ""},
      {json(2.75), json::Type::Float, false, 2, ""},
      {json(1e300), json::Type::Float, false, 0, ""},
      {json("true"), json::Type::Text, false, 0, "true"},
      {json::object(), json::Type::Object, false, 0, ""},
      {json::array(), json::Type::Array, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.stringify());
    EXPECT_EQ(c.value.type(), c.type);
    EXPECT_EQ(c.value.get<bool>(), c.asBool);
    EXPECT_EQ(c.value.get<std::int64_t>(), c.asInteger);
    EXPECT_EQ(c.value.get<std::string>(), c.asText);
  }
  EXPECT_EQ(json(std::int64_t{1} << 40).get<int>(), 0);  // does not fit: no wrapped value
}

// Converts in both directions, with whole and with broken input. In the broken narrow text, C3
// announces a two-byte character but "(" follows, so C3 alone is replaced and "(" is kept; the
// cut-off F0 9D at the end gives one U+FFFD for each of its two bytes.
TEST(RelayJson, WideTextRoundTripsThroughUtf8) {
  // The last character before .pdf lies above U+FFFF: one wchar_t where that type has 32 bits, a
  // surrogate pair where it has 16. The UTF-8 bytes expected below are the same in both cases.
  const std::wstring wide = L"C:\\Users\\J\u00f6rg\\\u20ac \U0001D11E.pdf";
  const json value(wide);
  EXPECT_EQ(value.get<std::string>(), "C:\\Users\\J\xC3\xB6rg\\\xE2\x82\xAC \xF0\x9D\x84\x9E.pdf");
  EXPECT_EQ(value.get<std::wstring>(), wide);
  // Broken sequences become U+FFFD instead of vanishing or running on.
  EXPECT_EQ(RelayCore::wideFromNarrow("a\xC3(b\xF0\x9D"), L"a\uFFFD(b\uFFFD\uFFFD");
  // A lone surrogate has no UTF-8 form; EF BF BD is the encoding of U+FFFD.
  EXPECT_EQ(RelayCore::narrowFromWide(std::wstring(1, static_cast<wchar_t>(0xD800))),
            "\xEF\xBF\xBD");
}

TEST(RelayJson, ToStringGivesTextsBareAndOtherValuesAsJson) {
  EXPECT_EQ(json("plain \"text\"").toString(), "plain \"text\"");
  EXPECT_EQ(static_cast<std::string>(json(201)), "201");
  json answer;
  answer["code"] = 401;
  // This text merely looks like JSON. It has to come out as an escaped string and not as a nested
  // object.
  answer["data"] = "{\"error\":\"x\"}";
  EXPECT_EQ(answer.toString(), R"({"code":401,"data":"{\"error\":\"x\"}"})");
}

TEST(RelayJson, StringifyIsCompactAndReplacesBrokenUtf8) {
  json value;
  // The member is created as null by the lookup and becomes an array through push_back, so no
  // json::array() is needed first.
  value["a"].push_back(1);
  value["a"].push_back(2.5);
  value["a"].push_back(nullptr);
  value["b"] = "bad \xFF byte";
  EXPECT_EQ(value.stringify(), "{\"a\":[1,2.5,null],\"b\":\"bad \xEF\xBF\xBD byte\"}");
  EXPECT_EQ(json::object().stringify(2), "{}");
}

// Parses each text and prints it again, which also shows that members keep the order of the input.
// 18446744073709551615 is above the largest signed 64-bit integer, 9223372036854775807, so it is
// held as a float and printed rounded.
TEST(RelayJson, ParseTable) {
  struct Case {
    std::string text;
    std::optional<std::string> compact;  // nullopt: does not parse
  };
  const std::vector<Case> cases = {
      {R"( {"data":{"url":"https://h/u","type":"url"}} )",
       R"({"data":{"url":"https://h/u","type":"url"}})"},
      {R"({"z":1,"a":2})", R"({"z":1,"a":2})"},
      {"[true,false,null]", "[true,false,null]"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"-12", "-12"},
      {"\"text\"", "\"text\""},
      {"", std::nullopt},
      {"<html>maintenance</html>", std::nullopt},
      {R"({"a":1} trailing)", std::nullopt},
      {R"({"a":)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = json::parse(c.text);
    // Has to be an ASSERT: past this line both optionals are filled or both are empty, and the
    // dereference of c.compact below depends on that.
    ASSERT_EQ(parsed.has_value(), c.compact.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->stringify(), *c.compact);
    }
  }
}

// depth levels of open ... close around inner.
std::string nested(int depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
  // For example, nested(2, "[", "", "]") gives "[[]]". Any brackets in inner add to depth.
  std::string text;
  for (int i = 0; i < depth; ++i)
    text += open;
  text += inner;
  for (int i = 0; i < depth; ++i)
    text += close;
  return text;
}

TEST(RelayJson, ParseRefusesTextsNestedDeeperThanTheLimit) {
  // Taken from the parser's own constant, so the rows stay on the boundary when the limit changes.
  constexpr int limit = json::kMaxParseDepth;
  struct Case {
    std::string name;
    std::string text;
    bool parses;
  };
  // Arrays and objects count toward the same depth: the mixed row has limit objects around one
  // array, which makes limit + 1 levels. The last row shows that brackets within a string are
  // plain text, so a check that just counted brackets would wrongly refuse it.
  const std::vector<Case> cases = {
      {"arrays at the limit", nested(limit, "[", "", "]"), true},
      {"objects at the limit", nested(limit, "{\"a\":", "1", "}"), true},
      {"arrays one past the limit", nested(limit + 1, "[", "", "]"), false},
      {"objects one past the limit", nested(limit + 1, "{\"a\":", "1", "}"), false},
      {"mixed one past the limit", nested(limit, "{\"a\":", "[]", "}"), false},
      // A service answer of 80 KB that once overflowed the stack while it was converted.
      {"40,000 arrays inside an answer", "{\"data\":" + nested(40000, "[", "", "]") + "}", false},
      {"brackets inside a string", "[\"" + nested(40000, "[", "", "]") + "\"]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::parse(c.text).has_value(), c.parses);
  }
}

TEST(RelayJson, ValuesWrapTextsBooleansAndJson) {
  EXPECT_TRUE(Value().toJson().isNull());
  EXPECT_EQ(Value("HTTP").toJson(), json("HTTP"));
  EXPECT_EQ(Value(L"NVP").toJson(), json("NVP"));
  EXPECT_EQ(Value(false).toJson(), json(false));
  EXPECT_EQ(Value(json(3)).kind(), Value::Kind::Json);
  EXPECT_EQ(Value(7).toJson(), json(7));  // a number, not the boolean true
  EXPECT_EQ(Value(0.5).toJson(), json(0.5));
  EXPECT_EQ(Value("x").kind(), Value::Kind::Text);
  // text() looks into a wrapped json: one that holds a text gives it, one that holds a number
  // gives nullopt.
  EXPECT_EQ(Value(json("y")).text(), "y");
  EXPECT_FALSE(Value(json(1)).text().has_value());
}

// --- Sessions and the RELAY methods ----------------------------------------------------------

TEST(RelaySession, OneSessionPerNameInTheProcess) {
  const std::string name = uniqueSessionName("shared");
  auto first = RelayManager::getInstance().session(name);
  auto second = RelayManager::getInstance().session(name);
  // Compares addresses, not content: equal names must lead to the same object.
  EXPECT_EQ(first.get(), second.get());
  EXPECT_NE(first.get(), RelayManager::getInstance().session(name + "-other").get());

  ASSERT_TRUE(
      isTrue(first->rCall("RELAY.addInterface", "RelayHttpClient", httpConfig("HTTP", name))));
  // Added through first and seen through second, because interfaces belong to the session and not
  // to the handle. The session with the other name must not see them.
  EXPECT_TRUE(isTrue(second->rCall("RELAY.hasInterface", "HTTP")));
  EXPECT_FALSE(isTrue(
      RelayManager::getInstance().session(name + "-other")->rCall("RELAY.hasInterface", "HTTP")));
}

TEST(RelaySession, AddHasAndShutdown) {
  const std::string name = uniqueSessionName("lifecycle");
  auto session = RelayManager::getInstance().session(name);
  // Compared with json(false) because isTrue also gives false for an error answer. A missing alias
  // is a plain false here, not an error.
  EXPECT_EQ(session->rCall("RELAY.hasInterface", "HTTP").toJson(), json(false));

  EXPECT_TRUE(
      isTrue(session->rCall("RELAY.addInterface", "RelayHttpClient", httpConfig("HTTP", name))));
  EXPECT_TRUE(
      isTrue(session->rCall("RELAY.addInterface", "RelayLogger", httpConfig("WKLOGGER", name))));
  EXPECT_TRUE(isTrue(session->rCall("RELAY.hasInterface", "HTTP")));
  EXPECT_TRUE(isTrue(session->rCall("RELAY.hasInterface", L"WKLOGGER")));
  // Aliases are matched case by case, so "http" does not find "HTTP".
  EXPECT_FALSE(isTrue(session->rCall("RELAY.hasInterface", "http")));

  // Adding the same alias again replaces it; the alias stays present.
  EXPECT_TRUE(
      isTrue(session->rCall("RELAY.addInterface", "RelayHttpClient", httpConfig("HTTP", name))));
  EXPECT_TRUE(isTrue(session->rCall("RELAY.hasInterface", "HTTP")));

  // Drops every interface at once, while the handle held here stays usable for the calls below.
  EXPECT_TRUE(isTrue(session->rCall("RELAY.shutdown")));
  EXPECT_FALSE(isTrue(session->rCall("RELAY.hasInterface", "HTTP")));
  EXPECT_FALSE(isTrue(session->rCall("RELAY.hasInterface", "WKLOGGER")));
  // After a shutdown the session takes interfaces again.
  EXPECT_TRUE(
      isTrue(session->rCall("RELAY.addInterface", "RelayHttpClient", httpConfig("HTTP", name))));
  EXPECT_TRUE(isTrue(session->rCall("RELAY.hasInterface", "HTTP")));
}

TEST(RelaySession, RefusedCallsAnswerWithAnErrorAndChangeNothing) {
  const std::string name = uniqueSessionName("refused");
  auto session = RelayManager::getInstance().session(name);

  // Each configuration departs from a usable one in a single point, so that a refusal can be put
  // down to that point.
  json noAlias = json::object();
  noAlias["sessionId"] = name;
  json otherSession = httpConfig("HTTP", name + "-elsewhere");
  // The dot parts alias and method in a call such as HTTP.request, so an alias with a dot in it
  // would make that split ambiguous.
  json dotted = httpConfig("A.B", name);
  json relay = httpConfig("RELAY", name);
  json badLogfile = httpConfig("HTTP", name);
  badLogfile["cfg"]["logfile"] = 7;

  struct Case {
    const char* what;
    std::vector<Value> arguments;
    // The default lets the addInterface rows leave the method out.
    std::string method = "RELAY.addInterface";
  };
  const std::vector<Case> cases = {
      {"unknown implementation", {Value("RelayTelnet"), Value(httpConfig("HTTP", name))}},
      {"no alias", {Value("RelayHttpClient"), Value(noAlias)}},
      {"another session's interface", {Value("RelayHttpClient"), Value(otherSession)}},
      {"alias with a dot", {Value("RelayHttpClient"), Value(dotted)}},
      {"the session's own alias", {Value("RelayHttpClient"), Value(relay)}},
      {"logfile that is no path", {Value("RelayHttpClient"), Value(badLogfile)}},
      {"configuration that is no object", {Value("RelayHttpClient"), Value("HTTP")}},
      {"no arguments", {}},
      {"unknown RELAY method", {Value("HTTP")}, "RELAY.removeInterface"},
      {"method without alias", {}, "hasInterface"},
      {"unknown alias", {Value("https://127.0.0.1/")}, "HTTP.request"},
      {"hasInterface without an alias", {}, "RELAY.hasInterface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value result;
    // rCall takes its arguments one by one, so the vector is spread by hand. A row with more than
    // two arguments would lose the rest without notice; extend this chain first.
    if (c.arguments.empty())
      result = session->rCall(c.method);
    else if (c.arguments.size() == 1)
      result = session->rCall(c.method, c.arguments[0]);
    else
      result = session->rCall(c.method, c.arguments[0], c.arguments[1]);
    const json answer = result.toJson();
    // A refusal is an object with a text under "error" and no "code", the member that carries the
    // status of an HTTP answer, so callers can tell the two apart.
    EXPECT_TRUE(answer["error"].isText()) << answer.stringify();
    EXPECT_FALSE(answer.containsKey("code"));
  }
  // No refused add may leave an interface behind. "A" is asked for as well, in case "A.B" was
  // registered under the part before its dot.
  for (const char* alias : {"HTTP", "A.B", "RELAY", "A"})
    EXPECT_FALSE(isTrue(session->rCall("RELAY.hasInterface", alias))) << alias;
}

TEST(RelaySession, ConcurrentCallersShareOneSession) {
  const std::string name = uniqueSessionName("threads");
  std::vector<std::thread> threads;
  // Each thread shuts the session down at k = 0, 50, 100 and 150, so 32 shutdowns fall among the
  // checks and adds of the other threads. Nothing is asserted inside the threads, since every
  // answer depends on their timing. The captured reference to name holds because all threads are
  // joined before the function ends.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&name] {
      auto session = RelayManager::getInstance().session(name);
      for (int k = 0; k < 200; ++k) {
        // Check and add are two separate calls: another thread may add or shut down in between.
        // That does no harm here, because adding an alias again replaces it.
        if (!isTrue(session->rCall("RELAY.hasInterface", "HTTP")))
          session->rCall("RELAY.addInterface", "RelayHttpClient", httpConfig("HTTP", name));
        if (k % 50 == 0)
          session->rCall("RELAY.shutdown");
      }
    });
  for (auto& thread : threads)
    thread.join();
  auto session = RelayManager::getInstance().session(name);
  // Which call came last is unknown after the join, so the interface is added once more before the
  // check.
  session->rCall("RELAY.addInterface", "RelayHttpClient", httpConfig("HTTP", name));
  EXPECT_TRUE(isTrue(session->rCall("RELAY.hasInterface", "HTTP")));
}

// --- WKLOGGER --------------------------------------------------------------------------------

json loggerConfig(const std::string& filename, const std::string& level = "debug") {
  // Builds a configuration that SetConfig accepts, with one file output and one filter. The
  // refusal test below starts from it and spoils one part at a time.
  json config = json::object();
  config["loglevel"] = level;
  json output = json::object();
  output["type"] = "FileDestination";
  output["params"]["filename"] = filename;
  config["logoutput"].push_back(output);
  json filter = json::object();
  filter["type"] = "pipe";
  config["logfilter"].push_back(filter);
  return config;
}

TEST(RelayLogger, WritesTheSessionsCallsToTheFileNamedWithABackslash) {
  TempDir dir;
  const std::string name = uniqueSessionName("logger");
  auto session = RelayManager::getInstance().session(name);
  ASSERT_TRUE(
      isTrue(session->rCall("RELAY.addInterface", "RelayLogger", httpConfig("WKLOGGER", name))));
  // Silent before it is configured.
  session->rCall("RELAY.hasInterface", "HTTP");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // The folder text, one backslash, the file name: the backslash separates, as on Windows.
  const std::string filename = dir.path().string() + "\\rlog_1765843200.log";
  // Logging starts here, so the addInterface line expected in the file comes from the HTTP add
  // below and not from the logger's own add above.
  ASSERT_TRUE(isTrue(session->rCall("WKLOGGER.SetConfig", loggerConfig(filename))));
  session->rCall("RELAY.addInterface", "RelayHttpClient", httpConfig("HTTP", name));
  // The scheme is refused before any connection is made, which gives a failed call without a
  // server. The path and the token are markers that the checks below search for.
  session->rCall("HTTP.request", "ftp://127.0.0.1/secret-path?token=abc");

  // Joined with the platform's own separator. Had the backslash been kept as part of the name, the
  // file would lie elsewhere and the next check would fail.
  const auto file = dir.path() / "rlog_1765843200.log";
  ASSERT_TRUE(std::filesystem::exists(file));
  // The mask leaves the permission bits alone; owner read and write and nothing else means that
  // other users cannot open the log.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The session is still open and the logger still configured, so a line has to be in the file by
  // the time its rCall returns.
  const std::string log = readFile(file);
  EXPECT_NE(log.find(name + " RELAY.addInterface: true"), std::string::npos) << log;
  EXPECT_NE(log.find(name + " HTTP.request: The URL is not a valid https URL"), std::string::npos)
      << log;
  // Method and outcome only; the arguments stay out.
  EXPECT_EQ(log.find("secret-path"), std::string::npos) << log;
  EXPECT_EQ(log.find("token=abc"), std::string::npos) << log;
}

TEST(RelayLogger, LevelsFilterTheLines) {
  TempDir dir;
  const std::string name = uniqueSessionName("levels");
  auto session = RelayManager::getInstance().session(name);
  session->rCall("RELAY.addInterface", "RelayLogger", httpConfig("WKLOGGER", name));
  const auto file = dir.path() / "rlog.log";
  ASSERT_TRUE(isTrue(session->rCall("WKLOGGER.SetConfig", loggerConfig(file.string(), "warning"))));
  session->rCall("RELAY.hasInterface", "HTTP");  // a debug line: filtered
  session->rCall("NOPE.call");                   // a failed call: a warning
  const std::string log = readFile(file);
  EXPECT_EQ(log.find("RELAY.hasInterface"), std::string::npos) << log;
  // This text also pins the layout of a line: level, session name, method, outcome.
  EXPECT_NE(log.find("WARNING " + name + " NOPE.call: no interface NOPE"), std::string::npos)
      << log;
}

TEST(RelayLogger, RefusesConfigurationsItCannotCarryOut) {
  const std::string name = uniqueSessionName("badconfig");
  auto session = RelayManager::getInstance().session(name);
  session->rCall("RELAY.addInterface", "RelayLogger", httpConfig("WKLOGGER", name));

  json unknownLevel = loggerConfig("/tmp/x.log", "chatty");
  json unknownOutput = loggerConfig("/tmp/x.log");
  // Emptied first because loggerConfig has already put a valid entry there, and the refused one is
  // to stand alone.
  unknownOutput["logoutput"] = json::array();
  json syslogOutput = json::object();
  syslogOutput["type"] = "SyslogDestination";
  unknownOutput["logoutput"].push_back(syslogOutput);
  json noFilename = loggerConfig("");
  json unknownFilter = loggerConfig("/tmp/x.log");
  unknownFilter["logfilter"] = json::array();
  json grep = json::object();
  grep["type"] = "grep";
  unknownFilter["logfilter"].push_back(grep);

  // The last entry is a bare text, a configuration that is no object at all.
  for (const json& config : {unknownLevel, unknownOutput, noFilename, unknownFilter, json("x")}) {
    SCOPED_TRACE(config.stringify());
    EXPECT_TRUE(session->rCall("WKLOGGER.SetConfig", config).toJson()["error"].isText());
  }
  // The alias exists but the method does not, which is an error as well.
  EXPECT_TRUE(session->rCall("WKLOGGER.Flush").toJson()["error"].isText());
}

}  // namespace
