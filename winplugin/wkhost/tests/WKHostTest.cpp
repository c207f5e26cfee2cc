// wkhost with the test plug-in: the job's summary and its errors for bad descriptions.
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Runs the wkhost program as a child process on a job description and checks its exit status, its
// JSON summary and its error text. The fixture writes two input files into a temporary folder, and
// run() puts the description beside them, starts the child and hands back a Result. Two tests read
// the summary of a good job, with the plug-in active and inactive; the third goes through
// descriptions and plug-ins that must be refused.
struct Result {
  int status = -1;
  std::string out, err;
};

class WKHostTest : public ::testing::Test {
 protected:
  // The sizes expected below follow from these two files: 200000 bytes and 3 bytes, or 400000 and
  // 6 once doubled.
  void SetUp() override {
    std::ofstream(dir_ / "a.bin", std::ios::binary) << std::string(200000, 'a');
    std::ofstream(dir_ / "b.bin", std::ios::binary) << "bee";
  }

  Result run(const std::string& description, const std::string& plugin = TEST_PLUGIN) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child starts reading it.
    std::ofstream(dir_ / "job.json") << description;
    test_support::ChildOptions options;
    options.argv = {WKHOST_PATH, "--plugin", plugin, "--job", (dir_ / "job.json").string()};
    options.env = {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    const test_support::ChildResult child = test_support::runChild(options);
    return {child.exitStatus, child.out, child.err};
  }

  // Must stay ahead of dir_: members are initialised in the order of declaration, and dir_ takes
  // its value from tmp_.
  test_support::TempDir tmp_{"wkhost-test"};
  const fs::path dir_ = tmp_.path();
};

// Two listed writers and one created writer give three entries in the summary. "counter" is no
// writer: it shows up only in the names the plug-in records, not among the writers.
const char* kJob = R"({
  "settings": {"Balloons": "one|two"},
  "jobSettings": {"JobName": "Report", "Copies": 2},
  "subfilters": [
    {"name": "pdfwriter", "writer": true, "input": "a.bin"},
    {"name": "counter"},
    {"name": "pjlwriter", "writer": true, "input": "b.bin"}
  ],
  "created": [
    {"name": "jobseparator.writer",
     "writers": [{"name": "separator", "input": "b.bin", "settings": {"SpecialJobName": "sep"}}]}
  ],
  "driverData": {"printer": "P", "keys": ["a"], "groups": {"devicesettings": ["a"]}},
  "diagnosticFlags": 16
})";

}  // namespace

TEST_F(WKHostTest, RunsTheJobAndSummarisesIt) {
  Result r = run(kJob);
  // Stops the test here on failure, since the output of a failed run need not parse as JSON.
  ASSERT_EQ(r.status, 0) << r.err;
  json summary = json::parse(r.out);
  EXPECT_EQ(summary["active"], true);
  // The test plug-in doubles every writer's bytes, created writers' included.
  json writers = summary["writers"];
  // Asserted, not just expected, because the lines below index up to writers[2].
  ASSERT_EQ(writers.size(), 3u);
  EXPECT_EQ(writers[0]["name"], "pdfwriter");
  // Empty for a writer listed in the description; a created one carries the name it was requested
  // under, as writers[2] does.
  EXPECT_EQ(writers[0]["created"], "");
  EXPECT_EQ(writers[0]["size"], 400000);
  EXPECT_EQ(writers[1]["name"], "pjlwriter");
  EXPECT_EQ(writers[1]["size"], 6);
  // sha256("beebee")
  EXPECT_EQ(writers[1]["sha256"],
            "daf4da7f7c7a2d1cbf171a57ab9a1876c6ca8cbad3a239361b66e47a4ab6ee0d");
  EXPECT_EQ(writers[2]["name"], "separator");
  EXPECT_EQ(writers[2]["created"], "jobseparator.writer");
  EXPECT_EQ(writers[2]["size"], 6);
  // Both writers read b.bin, and each is wrapped once, one by prepareJob and the other by
  // createSubfilters, so the digests must agree.
  EXPECT_EQ(writers[2]["sha256"], writers[1]["sha256"]);
  EXPECT_EQ(summary["jobSettings"]["JobName"], "Report");
  EXPECT_EQ(summary["jobSettings"]["Copies"], 2);
  EXPECT_EQ(summary["jobSettings"]["Seen"], "pdfwriter,counter,pjlwriter,test,")
      << "the plug-in's subfilter comes last";
  EXPECT_EQ(summary["balloons"], json::parse(R"([{"message":"one","title":"T","accepted":true},
                            {"message":"two","title":"T","accepted":true}])"));
}

TEST_F(WKHostTest, AnInactiveSubfilterLeavesTheWritersAlone) {
  Result r = run(R"({"settings": {"Inactive": "True"},
                     "subfilters": [{"name": "w", "writer": true, "input": "b.bin"}],
                     "created": [{"name": "numberedsetwriter",
                                  "writers": [{"name": "set", "input": "b.bin",
                                               "checksum": false}]}]})");
  ASSERT_EQ(r.status, 0) << r.err;
  json summary = json::parse(r.out);
  EXPECT_EQ(summary["active"], false);
  EXPECT_EQ(summary["writers"][0]["size"], 3);
  EXPECT_EQ(summary["writers"][0]["sha256"],
            "62cb81b5904a262ffaeed02abef36bfc540b09f964b8b0b636662f77ffce6714");
  EXPECT_EQ(summary["writers"][1]["size"], 3) << "an inactive subfilter creates nothing";
  EXPECT_FALSE(summary["writers"][1].contains("sha256")) << "counted, not hashed";
  EXPECT_EQ(summary["balloons"], json::array());
}

TEST_F(WKHostTest, BadDescriptionsAndPluginsExitWith2AndOneLine) {
  // Each row is one run that must fail. The message is only a part of the expected error text, so
  // the wording around it may change freely.
  struct Case {
    std::string description;
    std::string plugin;
    std::string message;
  } cases[] = {
      {"not json", TEST_PLUGIN, "is not a JSON object"},
      {"[]", TEST_PLUGIN, "is not a JSON object"},
      {R"({"subfilters": 3})", TEST_PLUGIN, "\"subfilters\" has the wrong type"},
      {R"({"subfilters": [{"writer": true}]})", TEST_PLUGIN, "\"name\" is missing"},
      {R"({"subfilters": [{"name": "w", "writer": true}]})", TEST_PLUGIN, "\"input\" is missing"},
      {R"({"subfilters": [{"name": "w", "writer": true, "input": "none.bin"}]})", TEST_PLUGIN,
       "cannot be read"},
      {R"({"subfilters": [{"name": "w", "writer": true, "input": "b.bin", "checksum": 1}]})",
       TEST_PLUGIN, "\"checksum\" has the wrong type"},
      {R"({"settings": {"x": true}})", TEST_PLUGIN, "neither a text nor an integer"},
      {R"({"diagnosticFlags": -1})", TEST_PLUGIN, "out of range"},
      {R"({"driverData": {"keys": []}})", TEST_PLUGIN, "\"printer\" is missing"},
      {"{}", "/nonexistent/plugin.so", "cannot load plug-in"},
      {"{}", WKFRAME_PATH, "has no RegisterSubfilter"},
  };
  for (const Case& c : cases) {
    // Names the failing row by its description; the last two rows share "{}" and are told apart by
    // the error text.
    SCOPED_TRACE(c.description);
    Result r = run(c.description, c.plugin);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The first line break must be the last character. With an empty text both sides would be npos
    // and agree, but the check above already fails then.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
  }
}
