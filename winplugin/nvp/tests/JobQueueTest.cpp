// The queue's working-off with a host that records what it is asked: the order of the uploads,
// where a failure stops, and jobs claimed by another holder.
#include "JobQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>

#include "TempDir.h"

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::writeFile;

namespace {

class RecordingHost : public JobQueue::Host {
 public:
  bool uploadFile(const WKit::Path&, const std::string& remoteName) override {
    uploads.push_back(remoteName);
    return !failing.contains(remoteName);
  }
  void log(const WKit::Path&, const std::string&) override {}
  void showBalloon(const std::string&) override {}
  bool saveJobSettings(const WKit::Path&) override { return false; }

  std::set<std::string> failing;
  std::vector<std::string> uploads;
};

// A name of the identifier form the plug-in gives its jobs.
std::string ident(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "0000000%d-0000-4000-8000-%012d", n % 10, n);
  return text;
}

class JobQueueTest : public ::testing::Test {
 protected:
  // A waiting job with all its files: job, marker, both settings files and its log.
  void putJob(int n, const std::string& name) {
    for (const char* suffix : {".pdf", ".json", "-device.json", ".log"})
      writeFile(dir_.path() / (ident(n) + suffix), name + suffix);
    writeFile(dir_.path() / (ident(n) + ".txt"), name);
  }
  void age(const std::string& name) {
    fs::last_write_time(dir_.path() / name,
                        fs::file_time_type::clock::now() - std::chrono::seconds(120));
  }
  std::vector<std::string> files(bool hidden = false) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (hidden == (e.path().filename().string().front() == '.'))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> filesOf(std::initializer_list<int> jobs) const {
    std::vector<std::string> names;
    for (int n : jobs)
      for (const char* suffix : {".pdf", ".json", "-device.json", ".log", ".txt"})
        names.push_back(ident(n) + suffix);
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  WKit::Ref<RecordingHost> host_ = WKit::makeRef<RecordingHost>();
  JobQueue queue_{host_, WKit::Path(dir_.path())};
};

}  // namespace

TEST_F(JobQueueTest, WaitingJobsGoUpInListingOrderUntilAnUploadFails) {
  struct Case {
    const char* what;
    std::set<std::string> failing;
    std::vector<std::string> uploads;
    std::vector<std::string> left;
  } cases[] = {
      {"all go up",
       {},
       {"A.pdf", "A.json", "A-device.json", "B.pdf", "B.json", "B-device.json", "C.pdf", "C.json",
        "C-device.json"},
       {}},
      // The second job and the third wait whole for the next job's end.
      {"the second job fails",
       {"B.pdf"},
       {"A.pdf", "A.json", "A-device.json", "B.pdf"},
       filesOf({2, 3})},
      // The second job has reached the service: it is not tried again, its log tells of it.
      {"the second job's settings fail",
       {"B.json"},
       {"A.pdf", "A.json", "A-device.json", "B.pdf", "B.json"},
       [&] {
         std::vector<std::string> left = filesOf({3});
         left.push_back(ident(2) + ".log");
         std::sort(left.begin(), left.end());
         return left;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    // Listed by name: C's identifier sorts last though it was written first.
    putJob(3, "C");
    putJob(1, "A");
    putJob(2, "B");
    host_->failing = c.failing;
    host_->uploads.clear();
    queue_.workOff();
    EXPECT_EQ(host_->uploads, c.uploads);
    EXPECT_EQ(files(), c.left);
  }
}

TEST_F(JobQueueTest, AJobClaimedByAnotherHolderIsLeftToIt) {
  putJob(1, "Claimed");
  // A "bad" job (its ".pdf" is gone) that another holder is removing.
  putJob(2, "Bad");
  fs::remove(dir_.path() / (ident(2) + ".pdf"));
  putJob(3, "Free");
  // Files of writers that died, and of one that still writes.
  const std::string deadPart = "." + ident(5) + ".pdf.part";
  const std::string livePart = "." + ident(6) + ".pdf.part";
  const std::string deadClaim = "." + ident(7) + ".lock";
  for (const std::string& name : {deadPart, livePart, deadClaim}) {
    writeFile(dir_.path() / name, "x");
    age(name);
  }
  std::vector<FileLock> held;
  for (int n : {1, 2, 6}) {
    std::optional<FileLock> claim = FileLock::acquire(
        WKit::Path(dir_.path() / ("." + ident(n) + ".lock")), FileLock::Mode::Try);
    ASSERT_TRUE(claim);
    held.push_back(std::move(*claim));
  }

  queue_.workOff();

  EXPECT_EQ(host_->uploads,
            (std::vector<std::string>{"Free.pdf", "Free.json", "Free-device.json"}));
  std::vector<std::string> left = filesOf({1, 2});
  left.erase(std::find(left.begin(), left.end(), ident(2) + ".pdf"));
  EXPECT_EQ(files(), left);
  // The holders' claims stay, and so does the part of the writer that lives.
  std::vector<std::string> hidden = {"." + ident(1) + ".lock", "." + ident(2) + ".lock",
                                     "." + ident(6) + ".lock", livePart};
  std::sort(hidden.begin(), hidden.end());
  EXPECT_EQ(files(true), hidden);
}
