// The release agent's parts that need no scheduler: the file name it asks a target for, and its
// command line. The agent against a real cupsd is tests/cupsd/AgentCupsdTest.cpp.
#include "VPCommandLine.h"
#include "VPReleaseAgent.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ReleaseAgent, FileNameFromTheJobsTitleAndFormat) {
  struct Case {
    std::string title;
    std::string format;
    std::string name;
  };
  const Case cases[] = {
      {"Quarterly report", "application/pdf", "Quarterly report.pdf"},
      {"report.PDF", "application/pdf", "report.PDF"},
      {"/home/ann/letters/draft.ps", "application/postscript", "draft.ps"},
      {"notes", "text/plain; charset=utf-8", "notes.txt"},
      {"photo.jpeg", "image/jpeg", "photo.jpeg"},
      {"scan", "application/octet-stream", "scan"},
      {"", "application/pdf", "job-42.pdf"},
      {"folder/", "application/pdf", "job-42.pdf"},
      {"..", "", "job-42"},
      {"tab\there\n", "", "tabhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(VPUploadFileNameForJob(c.title, c.format, 42), c.name);
  }
}

TEST(ReleaseAgent, CommandLineModes) {
  const char* agent[] = {"cloudreg", "--agent"};
  EXPECT_EQ(VPParseCommandLine(2, agent).mode, VPCommandLine::Mode::Agent);
  const char* pass[] = {"cloudreg", "--release-held-jobs"};
  EXPECT_EQ(VPParseCommandLine(2, pass).mode, VPCommandLine::Mode::ReleaseHeldJobs);
  const char* withUrl[] = {"cloudreg", "--agent", "vaporprint://x"};
  EXPECT_EQ(VPParseCommandLine(3, withUrl).mode, VPCommandLine::Mode::Usage);
}

}  // namespace
