// A test's own cupsd with its configuration, spool and logs in a temporary tree.
#pragma once

#include "ChildProcess.h"

#include <cups/ipp.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Finds name on PATH or in the system's sbin directories; empty when it is not installed.
std::string findProgram(const std::string& name);

// Why a private cupsd with these client tools (found by findProgram) and these executables cannot
// run here: it needs root, cupsd and each of them. nullopt when it can.
std::optional<std::string> privateCupsdMissing(
    const std::vector<std::string>& tools,
    const std::vector<std::filesystem::path>& executables = {});

// This process's sanitizer settings, for the SetEnv lines: a sanitizer build's filters and
// backends need the test's leak suppressions.
std::map<std::string, std::string> sanitizerEnvironment();

struct CupsdOptions {
  std::filesystem::path
      backend;  // copied into the private ServerBin as backend/<scheme>, when given
  std::string scheme;
  std::map<std::string, std::string> backendEnvironment;  // SetEnv lines
  std::string logLevel = "debug";                         // cupsd's own default is "warn"
};

struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppAnswer = std::unique_ptr<ipp_t, IppDeleter>;

// A cupsd of the test's own: root-run, listening on a free port of 127.0.0.1, with its ServerRoot,
// ServerBin, spool and logs in a temporary tree. Stopped by its pid; the tree goes with it.
class PrivateCupsd {
 public:
  // Filters are copied into the private ServerBin as filter/<name>, root-owned and mode 0755
  // (they run as lp).
  // policyLines are added to the default policy.
  static std::unique_ptr<PrivateCupsd> start(
      const CupsdOptions& options, const std::map<std::string, std::filesystem::path>& filters = {},
      const std::vector<std::string>& policyLines = {});
  ~PrivateCupsd();
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  int port() const { return port_; }
  // The temporary tree (mode 0755): a place for files that filters running as lp must read.
  std::filesystem::path root() const;
  // A print dialog extension's bundle in the tree (root()/Settings.plugin) with tool as its
  // toolkit, readable by the filters that run as lp; gives the bundle's folder.
  std::filesystem::path addToolkitBundle(const std::filesystem::path& tool) const;
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  // The local socket, where cupsd knows a client's user from the connection itself, as for the
  // system's local users.
  std::filesystem::path socketPath() const;
  std::filesystem::path backendPath() const;
  std::string errorLog() const;

  // Runs a CUPS client tool (lp, lpadmin, ...) against this cupsd.
  test_support::ChildResult runTool(const std::string& tool,
                                    const std::vector<std::string>& arguments) const;

  // Sends request (and frees it) to resource over a new connection; null when cupsd does not
  // answer.
  IppAnswer ask(ipp_t* request, const std::string& resource = "/") const;

  // Job and printer state through IPP; nullopt when the scheduler does not answer.
  struct JobState {
    int state = 0;
    std::vector<std::string> reasons;
  };
  std::optional<JobState> jobState(int jobId) const;
  struct PrinterState {
    int state = 0;
    std::vector<std::string> reasons;
  };
  std::optional<PrinterState> printerState(const std::string& printer) const;

  // Stops cupsd, waits for gap, and starts it again on the same port and tree, as a package update
  // or an administrator does; false when it does not answer again.
  bool restart(std::chrono::milliseconds gap);

  // Waits until the job is in a final state (processing-stopped counts: a refused backend
  // leaves it there); nullopt when it never gets there.
  std::optional<JobState> waitForJobEnd(int jobId) const;

 private:
  PrivateCupsd() = default;
  bool answers() const;
  bool launch();

  std::unique_ptr<test_support::TempDir> tree_;
  std::optional<test_support::ChildProcess> daemon_;
  std::vector<std::string> argv_;
  int port_ = 0;
};

}  // namespace test_support
