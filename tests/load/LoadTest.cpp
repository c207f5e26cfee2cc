// A load test in a private cupsd: 100 jobs to a psfilter queue (half with a watermark through the
// substitute toolkit) and 100 to an nbp queue uploading to the devserver, 1 KiB to 20 MiB, sent by
// four submitters at once. It checks what comes out, never how long it took.
#include "ChildProcess.h"
#include "DevServerProcess.h"
#include "PrinterStream.h"
#include "PrivateCupsd.h"
#include "TempDir.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using devserver_testing::DevServerProcess;
using test_support::PrivateCupsd;

namespace {

constexpr int kJobsPerQueue = 100;
constexpr int kSubmitters = 4;

using test_support::kUniversalExit;
const std::string kTrailer = test_support::printerStreamTrailer();

// Mostly small jobs, as a queue sees them, with a few large ones up to 20 MiB.
std::vector<size_t> jobSizes() {
  const std::vector<std::pair<size_t, int>> mix = {
      {20u << 20, 1},  {5u << 20, 2},   {1u << 20, 5}, {256u << 10, 12},
      {64u << 10, 20}, {16u << 10, 30}, {1u << 10, 30}};
  std::vector<size_t> sizes;
  for (const auto& [size, count] : mix)
    sizes.insert(sizes.end(), static_cast<size_t>(count), size);
  return sizes;
}

size_t count(const std::string& text, const std::string& part) {
  size_t found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++found;
  return found;
}

// A one-page PostScript job whose page holds `size` bytes of comment lines unique to the job:
// pstops passes them through, so they must arrive unchanged between header and trailer.
struct PostScriptJob {
  std::string document;
  std::string payload;
};
PostScriptJob postScriptJob(int number, size_t size, std::mt19937& random) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  PostScriptJob job;
  job.payload.reserve(size + 128);
  for (int line = 0; job.payload.size() < size; ++line) {
    std::string text = "% job " + std::to_string(number) + " line " + std::to_string(line) + " ";
    while (text.size() < 99)
      text.push_back(alphabet[random() % (sizeof alphabet - 1)]);
    job.payload += text + "\n";
  }
  job.document = "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\n" + job.payload +
                 "/Helvetica findfont 12 scalefont setfont 72 720 moveto (load) show\n"
                 "showpage\n%%EOF\n";
  return job;
}

struct Job {
  enum class Queue { Printer, Cloud } queue;
  int number = 0;
  fs::path file;
  std::string expected;  // the payload (printer) or the whole document (cloud)
  bool watermark = false;
  int id = 0;  // CUPS's job id once sent
};

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = test_support::privateCupsdMissing({"lp", "lpadmin"}, {PSTOPS}))
      GTEST_SKIP() << *missing;

    fs::permissions(work_.path(), fs::perms(0755));
    fs::create_directory(work_.path() / "record");
    fs::permissions(work_.path() / "record", fs::perms(0777));
    record_ = work_.path() / "record/toolkit";
    // Sanitizer reports of the filters and the backend (which run as lp) land here as files of
    // their own, so a stopped job shows whether a report, a signal or an I/O error stopped it.
    reports_ = work_.path() / "sanitizer-reports";
    fs::create_directory(reports_);
    fs::permissions(reports_, fs::perms(0777));
    std::cout << "Sanitizer reports of cupsd's children: " << reports_.string() << std::endl;

    devserver_ = DevServerProcess::start();
    ASSERT_NE(devserver_, nullptr);
    test_support::CupsdOptions options{
        NBP_PATH,
        "nbp",
        {{"CURL_CA_BUNDLE", devserver_->caFile()}, {"TOOLKIT_SUBSTITUTE_RECORD", record_}}};
    options.backendEnvironment.merge(test_support::sanitizerEnvironment());
    for (const auto& [name, prefix] :
         {std::pair{"ASAN_OPTIONS", "asan"}, {"UBSAN_OPTIONS", "ubsan"}}) {
      std::string& value = options.backendEnvironment[name];
      value += (value.empty() ? "" : ":") + std::string("log_path=") + (reports_ / prefix).string();
    }
    cupsd_ = PrivateCupsd::start(options, {{"pstops", PSTOPS}, {"psfilter", PSFILTER_PATH}});
    ASSERT_NE(cupsd_, nullptr) << "the private cupsd did not start";

    // A capture backend that keeps every job's stream apart: <folder>/<job id>. Root-owned and
    // 0700, so cupsd runs it as root.
    const fs::path root = cupsd_->root();
    captures_ = root / "captures";
    fs::create_directory(captures_);
    test_support::writeFile(root / "serverbin/backend/capture",
                            "#!/bin/sh\n"
                            "[ $# -eq 0 ] && { echo 'direct capture \"Unknown\" \"Capture\"'; "
                            "exit 0; }\n"
                            "dir=${DEVICE_URI#capture://}\n"
                            "if [ $# -ge 6 ]; then cat \"$6\"; else cat; fi >\"$dir/$1.part\" && "
                            "mv \"$dir/$1.part\" \"$dir/$1\"\n");
    fs::permissions(root / "serverbin/backend/capture", fs::perms(0700));

    // The substitute tool as the dialog extension's toolkit, in a bundle lp can read.
    const fs::path bundle = cupsd_->addToolkitBundle(TOOLKIT_SUBSTITUTE);
    std::string ppd = test_support::readFile(EXAMPLE_PPD);
    const std::string shipped = "\"/usr/lib/nubis/NubisPrintSettings.plugin\"";
    ppd.replace(ppd.find(shipped), shipped.size(), "\"" + bundle.string() + "\"");
    test_support::writeFile(root / "load.ppd", ppd);

    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-p", "printer", "-v", "capture://" + captures_.string(), "-P",
                                   (root / "load.ppd").string(), "-o", "emit-jcl-default=false",
                                   "-E"},
          std::vector<std::string>{"-p", "cloud", "-v", "nbp://default/", "-E"}}) {
      test_support::ChildResult added = cupsd_->runTool("lpadmin", arguments);
      ASSERT_EQ(added.exitStatus, 0) << added.err;
    }
  }

  // A failure explains itself: how each failed program ended, every sanitizer report, and the
  // whole error log, at the end of the output.
  void TearDown() override {
    if (!HasFailure() || !cupsd_)
      return;
    const std::string log = cupsd_->errorLog();
    std::cout << "\n== programs that failed, from the error log ==\n";
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
      if (line.find("crashed on signal") != std::string::npos ||
          line.find("stopped with status") != std::string::npos)
        std::cout << line << "\n";
    std::cout << "== sanitizer reports in " << reports_.string() << " ==\n";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(reports_, ec))
      std::cout << "-- " << entry.path().filename().string() << "\n"
                << test_support::readFile(entry.path()) << "\n";
    std::cout << "== the whole error log ==\n" << log << std::endl;
  }

  // Both queues' jobs, interleaved in a fixed random order so that large and small ones mix.
  std::vector<Job> makeJobs() {
    std::mt19937 random(20261216);
    std::vector<Job> jobs;
    const std::vector<size_t> sizes = jobSizes();
    for (int i = 0; i < kJobsPerQueue; ++i) {
      const size_t size = sizes[static_cast<size_t>(i) % sizes.size()];
      PostScriptJob document = postScriptJob(i, size, random);
      Job printer{Job::Queue::Printer, i, work_.path() / ("printer-" + std::to_string(i) + ".ps"),
                  std::move(document.payload), i % 2 == 0};
      test_support::writeFile(printer.file, document.document);
      jobs.push_back(std::move(printer));

      std::string bytes(size, '\0');
      for (char& c : bytes)
        c = static_cast<char>(random());
      Job cloud{Job::Queue::Cloud, i, work_.path() / ("cloud-" + std::to_string(i) + ".bin"),
                std::move(bytes)};
      test_support::writeFile(cloud.file, cloud.expected);
      jobs.push_back(std::move(cloud));
    }
    std::shuffle(jobs.begin(), jobs.end(), random);
    return jobs;
  }

  // lp for one job; its CUPS job id, or 0.
  int submit(const Job& job) const {
    std::vector<std::string> arguments;
    if (job.queue == Job::Queue::Printer) {
      arguments = {"-d", "printer", "-t", "load " + std::to_string(job.number)};
      if (job.watermark)
        arguments.insert(arguments.end(), {"-o", "com.corvana.pde.watermark.text=LOAD-" +
                                                     std::to_string(job.number)});
    } else {
      arguments = {"-d",
                   "cloud",
                   "-o",
                   "com.corvana.pdes.k4.nbp.upload-target=https://" + devserver_->server() +
                       "/upload/load-" + std::to_string(job.number),
                   "-o",
                   "com.corvana.pdes.k4.nbp.upload-method=PUT"};
    }
    arguments.push_back(job.file.string());
    test_support::ChildResult sent = cupsd_->runTool("lp", arguments);
    const std::string prefix = "request id is " + arguments[1] + "-";
    const size_t at = sent.out.find(prefix);
    if (sent.exitStatus != 0 || at == std::string::npos)
      return 0;
    return std::atoi(sent.out.c_str() + at + prefix.size());
  }

  // The watermark texts the toolkit was run with, from its record.
  std::multiset<std::string> watermarkTexts() const {
    std::multiset<std::string> texts;
    const std::string record = test_support::readFile(record_);
    size_t start = 0;
    for (size_t end = record.find('\x1e'); end != std::string::npos;
         start = end + 1, end = record.find('\x1e', start)) {
      std::vector<std::string> arguments;
      std::string run = record.substr(start, end - start);
      for (size_t from = 0;;) {
        const size_t nul = run.find('\0', from);
        arguments.push_back(run.substr(from, nul - from));
        if (nul == std::string::npos)
          break;
        from = nul + 1;
      }
      const auto text = std::find(arguments.begin(), arguments.end(), "--text");
      if (!arguments.empty() && arguments[0] == "watermark" && text != arguments.end() &&
          text + 1 != arguments.end())
        texts.insert(*(text + 1));
    }
    return texts;
  }

  // The error log's lines of one job, to tell why it stopped.
  std::string jobLog(int id) const {
    const std::string tag = "[Job " + std::to_string(id) + "]";
    std::istringstream log(cupsd_->errorLog());
    std::string lines;
    for (std::string line; std::getline(log, line);)
      if (line.find(tag) != std::string::npos)
        lines += line + "\n";
    return lines;
  }

  test_support::TempDir work_;
  fs::path record_;
  fs::path reports_;
  fs::path captures_;
  std::unique_ptr<DevServerProcess> devserver_;
  std::unique_ptr<PrivateCupsd> cupsd_;
};

TEST_F(LoadTest, TwoHundredJobsFromFourSubmittersArriveWholeAndLeaveNoTemporaryFiles) {
  std::vector<Job> jobs = makeJobs();

  std::atomic<size_t> next{0};
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s)
    submitters.emplace_back([&] {
      for (size_t i = next++; i < jobs.size(); i = next++)
        jobs[i].id = submit(jobs[i]);
    });
  for (auto& submitter : submitters)
    submitter.join();
  for (const Job& job : jobs)
    ASSERT_GT(job.id, 0) << "lp refused job " << job.number;

  for (const Job& job : jobs) {
    std::optional<PrivateCupsd::JobState> end = cupsd_->waitForJobEnd(job.id);
    ASSERT_TRUE(end) << "job " << job.id << " never ended";
    EXPECT_EQ(end->state, IPP_JSTATE_COMPLETED) << "job " << job.id << "\n" << jobLog(job.id);
  }

  // The printer stream: one header, the page's payload unchanged, the trailer at the very end.
  std::multiset<std::string> expectedTexts;
  for (const Job& job : jobs) {
    if (job.queue != Job::Queue::Printer)
      continue;
    SCOPED_TRACE("printer job " + std::to_string(job.number) + ", CUPS job " +
                 std::to_string(job.id));
    if (job.watermark)
      expectedTexts.insert("LOAD-" + std::to_string(job.number));
    const std::string stream = test_support::readFile(captures_ / std::to_string(job.id));
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(stream.rfind(kUniversalExit + "@PJL\n", 0), 0u);
    EXPECT_EQ(count(stream, kUniversalExit), 2u);
    EXPECT_EQ(count(stream, "@PJL JOB NAME"), 1u);
    EXPECT_EQ(count(stream, "@PJL ENTER LANGUAGE"), 1u);
    EXPECT_EQ(count(stream, "@PJL COMMENT DSSC PRINT USERLOGIN="), 1u);
    ASSERT_GT(stream.size(), kTrailer.size());
    EXPECT_TRUE(stream.compare(stream.size() - kTrailer.size(), kTrailer.size(), kTrailer) == 0);
    const size_t body = stream.find("@PJL ENTER LANGUAGE");
    const size_t payload = stream.find(job.expected, body);
    EXPECT_NE(payload, std::string::npos) << "the page's lines did not arrive unchanged";
    EXPECT_EQ(count(stream, "% job " + std::to_string(job.number) + " line 0 "), 1u);
  }
  EXPECT_TRUE(watermarkTexts() == expectedTexts)
      << "the watermark stage ran " << watermarkTexts().size() << " times";

  // Every upload byte for byte, each once.
  std::map<std::string, int> uploadsPerTarget;
  for (const auto& request : devserver_->requests())
    ++uploadsPerTarget[request.value("path", "")];
  for (const Job& job : jobs) {
    if (job.queue != Job::Queue::Cloud)
      continue;
    SCOPED_TRACE("cloud job " + std::to_string(job.number));
    const std::string id = "load-" + std::to_string(job.number);
    EXPECT_EQ(uploadsPerTarget["/upload/" + id], 1);
    EXPECT_TRUE(test_support::readFile(fs::path(devserver_->uploadDir()) / id) == job.expected)
        << "upload differs";
  }
  EXPECT_EQ(uploadsPerTarget.size(), static_cast<size_t>(kJobsPerQueue));

  // cupsd's temporary folder is also the TMPDIR of the filters and the backend.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(cupsd_->root() / "spool/tmp"))
    left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << "left in the temporary folder: " << left.size() << ", first "
                            << (left.empty() ? "" : left.front());
}

}  // namespace
