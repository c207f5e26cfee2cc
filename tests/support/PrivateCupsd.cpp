// Runs a private cupsd in a temporary tree and asks it over IPP, for tests that need a scheduler.
#include "PrivateCupsd.h"

#include "FreePort.h"

#include <cups/cups.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace test_support {

namespace {

// Lets a unique_ptr own the connection, so it is closed on each way out of a function; unique_ptr
// skips the deleter for null, which is what a failed connect leaves.
struct HttpDeleter {
  void operator()(http_t* http) const { httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpDeleter>;

// Copies the values out as strings, so they outlive the answer they came from. An attribute that
// is absent, or not of keyword type, gives an empty list rather than an error.
std::vector<std::string> keywords(ipp_t* answer, const char* name) {
  std::vector<std::string> values;
  if (ipp_attribute_t* attribute = ippFindAttribute(answer, name, IPP_TAG_KEYWORD))
    for (int i = 0; i < ippGetCount(attribute); ++i)
      values.emplace_back(ippGetString(attribute, i, nullptr));
  return values;
}

// Pending, held and processing jobs are not final, so waitForJobEnd keeps polling through them.
bool isFinal(int state) {
  return state == IPP_JSTATE_STOPPED || state == IPP_JSTATE_CANCELED ||
         state == IPP_JSTATE_ABORTED || state == IPP_JSTATE_COMPLETED;
}

}  // namespace

// PATH is searched in its own order before the four fixed directories, and the first match wins.
// The fixed ones matter because cupsd usually lies in an sbin directory that a user's PATH may
// lack.
std::string findProgram(const std::string& name) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream directories(path);
  for (std::string directory; std::getline(directories, directory, ':');) {
    // An empty entry would make the candidate relative to the working directory. One arises from
    // "::" in PATH, and also when PATH is unset, as the string then starts with a colon.
    if (directory.empty())
      continue;
    fs::path candidate = fs::path(directory) / name;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
  }
  return {};
}

std::optional<std::string> privateCupsdMissing(const std::vector<std::string>& tools,
                                               const std::vector<fs::path>& executables) {
  // Only a root-run cupsd runs its filters as lp and its 0700 backends as root, as the system's
  // does.
  if (::geteuid() != 0)
    return "a private cupsd runs its filters and backends as the system's does only when started "
           "by root";
  // Everything absent is gathered before answering, so one run names it all, as in "not installed:
  // cupsd lpadmin".
  std::vector<std::string> missing;
  if (findProgram("cupsd").empty())
    missing.push_back("cupsd");
  for (const std::string& tool : tools)
    if (findProgram(tool).empty())
      missing.push_back(tool);
  for (const fs::path& executable : executables)
    if (::access(executable.c_str(), X_OK) != 0)
      missing.push_back(executable.string());
  if (missing.empty())
    return std::nullopt;
  std::string text = "not installed:";
  for (const std::string& name : missing)
    text += " " + name;
  return text;
}

std::map<std::string, std::string> sanitizerEnvironment() {
  std::map<std::string, std::string> environment;
  // A variable that is unset gets no entry, so it yields no SetEnv line; one set to an empty
  // string is kept with that empty value.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* value = std::getenv(name))
      environment[name] = value;
  return environment;
}

// Builds the tree, copies the programs, then writes the configuration and launches, up to five
// times. Null when cupsd or cups-exec is absent, when a copy's error is still held at the check,
// or when no attempt came up.
std::unique_ptr<PrivateCupsd> PrivateCupsd::start(const CupsdOptions& options,
                                                  const std::map<std::string, fs::path>& filters,
                                                  const std::vector<std::string>& policyLines) {
  std::string cupsd = findProgram("cupsd");
  std::string cupsExec = "/usr/lib/cups/daemon/cups-exec";
  if (cupsd.empty() || ::access(cupsExec.c_str(), X_OK) != 0)
    return nullptr;

  // The constructor is private, so make_unique cannot reach it. From here on an early return
  // destroys the object and its tree with it.
  std::unique_ptr<PrivateCupsd> server(new PrivateCupsd());
  server->tree_ = std::make_unique<test_support::TempDir>();
  const fs::path root = server->tree_->path();
  // Filters run as lp and must be able to pass through the root to reach their files. This
  // overload throws on failure, unlike the calls below that report through ec.
  fs::permissions(root, fs::perms(0755));
  std::error_code ec;
  for (const char* dir : {"conf", "conf/ppd", "cache", "state", "log", "spool", "spool/tmp",
                          "serverbin", "serverbin/backend", "serverbin/filter", "serverbin/daemon"})
    fs::create_directories(root / dir, ec);
  // cupsd starts every filter and backend through its own helper.
  fs::copy_file(cupsExec, root / "serverbin/daemon/cups-exec", ec);
  fs::permissions(root / "serverbin/daemon/cups-exec", fs::perms(0755), ec);
  // Mode 0700 and owned by root: cupsd runs such a backend as root.
  if (!options.backend.empty()) {
    // cupsd picks a backend by the scheme of the printer's device URI, so the file must bear
    // exactly that name.
    fs::copy_file(options.backend, root / "serverbin/backend" / options.scheme, ec);
    fs::permissions(root / "serverbin/backend" / options.scheme, fs::perms(0700), ec);
  }
  for (const auto& [name, source] : filters) {
    // Each filesystem call overwrites ec, so going on after a failed filter would let the next
    // success hide the error.
    if (ec)
      break;
    fs::copy_file(source, root / "serverbin/filter" / name, ec);
    fs::permissions(root / "serverbin/filter" / name, fs::perms(0755), ec);
  }
  if (ec)
    return nullptr;

  // Another process can take the port between freePort's choice and cupsd's bind, so each attempt
  // picks a port anew and rewrites both files for it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    server->port_ = freePort();
    if (server->port_ == 0)
      continue;
    {
      // The enclosing block closes both streams, and so flushes them, before cupsd reads the
      // files. Opening truncates what an earlier attempt wrote.
      std::ofstream conf(root / "conf/cupsd.conf");
      conf << "Listen 127.0.0.1:" << server->port_ << "\n"
           << "Listen " << (root / "cupsd.sock").string() << "\n"
           << "LogLevel " << options.logLevel << "\n"
           << "MaxLogSize 0\n"  // a long run's early jobs stay in one log
           << "Browsing No\n"
           << "BrowseLocalProtocols none\n"
           << "WebInterface No\n"
           << "DefaultAuthType None\n"
           << "PreserveJobHistory Yes\n"
           << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
           << "<Policy default>\n";
      // The caller's lines share the default policy with the closing Limit All, which covers the
      // operations they give no limit of their own.
      for (const auto& line : policyLines)
        conf << "  " << line << "\n";
      conf << "  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
      std::ofstream files(root / "conf/cups-files.conf");
      // Each path points into the tree, which keeps this scheduler apart from the system's spool,
      // cache and logs. FileDevice lets a queue print to a file: URI.
      files << "ServerRoot " << (root / "conf").string() << "\n"
            << "ServerBin " << (root / "serverbin").string() << "\n"
            << "CacheDir " << (root / "cache").string() << "\n"
            << "StateDir " << (root / "state").string() << "\n"
            << "RequestRoot " << (root / "spool").string() << "\n"
            << "TempDir " << (root / "spool/tmp").string() << "\n"
            << "AccessLog " << (root / "log/access_log").string() << "\n"
            << "ErrorLog " << (root / "log/error_log").string() << "\n"
            << "PageLog " << (root / "log/page_log").string() << "\n"
            << "Printcap " << (root / "printcap").string() << "\n"
            << "FileDevice Yes\n"
            << "SystemGroup root\n";
      // SetEnv applies to the programs cupsd starts, so filters see these variables as well as the
      // backend.
      for (const auto& [name, value] : options.backendEnvironment)
        files << "SetEnv " << name << " " << value << "\n";
    }
    // With -f cupsd stays in the foreground, so the spawned child is the scheduler itself and its
    // pid the one to signal. The arguments are kept in the object because restart launches with
    // them again.
    server->argv_ = {cupsd, "-f",
                     "-c",  (root / "conf/cupsd.conf").string(),
                     "-s",  (root / "conf/cups-files.conf").string()};
    if (server->launch())
      return server;
  }
  return nullptr;
}

// Starts cupsd and waits until it answers; false when it lost the port or did not start.
bool PrivateCupsd::launch() {
  test_support::ChildOptions run;
  run.argv = argv_;
  daemon_ = test_support::ChildProcess::spawn(run);
  if (!daemon_)
    return false;
  // waitpid with WNOHANG returns 0 while the child runs, so a cupsd that exits early, for instance
  // because its port is taken, ends the wait at once instead of after 30 seconds.
  const bool up = test_support::waitUntil(
      [&] { return answers() || ::waitpid(daemon_->pid(), nullptr, WNOHANG) != 0; },
      std::chrono::seconds(30));
  // The wait also succeeds when the child has exited, so only a fresh connection proves that cupsd
  // is up.
  if (up && answers())
    return true;
  daemon_.reset();
  return false;
}

// The configuration is not rewritten, so port, queues and spool carry over. The old process is let
// go before the gap begins, which leaves the port unserved for at least that long.
bool PrivateCupsd::restart(std::chrono::milliseconds gap) {
  if (daemon_ && daemon_->running()) {
    daemon_->signal(SIGTERM);
    daemon_->wait(std::chrono::seconds(30));
  }
  daemon_.reset();
  std::this_thread::sleep_for(gap);
  return launch();
}

// cupsd has to be gone before tree_ is destroyed and removes the files it works on.
PrivateCupsd::~PrivateCupsd() {
  if (daemon_ && daemon_->running()) {
    daemon_->signal(SIGTERM);
    daemon_->wait(std::chrono::seconds(30));  // the destructor kills it if it did not end
  }
  daemon_.reset();
}

bool PrivateCupsd::answers() const {
  // Connecting within one second is the whole test; no IPP request is sent.
  Http http(
      httpConnect2("127.0.0.1", port_, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 1000, nullptr));
  return http != nullptr;
}

fs::path PrivateCupsd::root() const {
  return tree_->path();
}

fs::path PrivateCupsd::addToolkitBundle(const fs::path& tool) const {
  const fs::path bundle = root() / "Settings.plugin";
  fs::create_directories(bundle / "Contents/MacOS");
  fs::copy_file(tool, bundle / "Contents/MacOS/toolkit", fs::copy_options::overwrite_existing);
  // The modes are set explicitly because the umask could otherwise shut lp out of the new folders.
  for (const fs::path& dir : {bundle, bundle / "Contents", bundle / "Contents/MacOS"})
    fs::permissions(dir, fs::perms(0755));
  fs::permissions(bundle / "Contents/MacOS/toolkit", fs::perms(0755));
  return bundle;
}

fs::path PrivateCupsd::socketPath() const {
  return tree_->path() / "cupsd.sock";
}

fs::path PrivateCupsd::backendPath() const {
  // start copies in at most one backend, so the first entry is the one; without a backend the path
  // is empty.
  for (const auto& entry : fs::directory_iterator(tree_->path() / "serverbin/backend"))
    return entry.path();
  return {};
}

std::string PrivateCupsd::errorLog() const {
  return test_support::readFile(tree_->path() / "log/error_log");
}

test_support::ChildResult PrivateCupsd::runTool(const std::string& tool,
                                                const std::vector<std::string>& arguments) const {
  test_support::ChildOptions run;
  run.argv = {findProgram(tool)};
  run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
  // CUPS clients take host and port from CUPS_SERVER, so callers need not pass -h.
  run.env = {{"CUPS_SERVER", server()}, {"CUPS_ENCRYPTION", "Never"}};
  return test_support::runChild(run);
}

IppAnswer PrivateCupsd::ask(ipp_t* request, const std::string& resource) const {
  Http http(
      httpConnect2("127.0.0.1", port_, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr));
  // cupsDoRequest frees the request it is given, so only this path, which never gets there, must
  // do so itself. Callers must not touch the request after ask.
  if (!http) {
    ippDelete(request);
    return nullptr;
  }
  return IppAnswer(cupsDoRequest(http.get(), request, resource.c_str()));
}

std::optional<PrivateCupsd::JobState> PrivateCupsd::jobState(int jobId) const {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  std::string uri = "ipp://" + server() + "/jobs/" + std::to_string(jobId);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  const IppAnswer answer = ask(request);
  // The successful IPP codes end at this one (0x0007); an unknown job's not-found, 0x0406, lies
  // above it and gives nullopt.
  if (!answer || ippGetStatusCode(answer.get()) > IPP_STATUS_OK_EVENTS_COMPLETE)
    return std::nullopt;
  ipp_attribute_t* state = ippFindAttribute(answer.get(), "job-state", IPP_TAG_ENUM);
  if (state == nullptr)
    return std::nullopt;
  return JobState{ippGetInteger(state, 0), keywords(answer.get(), "job-state-reasons")};
}

// Works as jobState does, but posts to the printer's own resource. The state is the IPP number: 3
// idle, 4 processing, 5 stopped.
std::optional<PrivateCupsd::PrinterState> PrivateCupsd::printerState(
    const std::string& printer) const {
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  std::string uri = "ipp://" + server() + "/printers/" + printer;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  const IppAnswer answer = ask(request, "/printers/" + printer);
  if (!answer || ippGetStatusCode(answer.get()) > IPP_STATUS_OK_EVENTS_COMPLETE)
    return std::nullopt;
  ipp_attribute_t* state = ippFindAttribute(answer.get(), "printer-state", IPP_TAG_ENUM);
  if (state == nullptr)
    return std::nullopt;
  return PrinterState{ippGetInteger(state, 0), keywords(answer.get(), "printer-state-reasons")};
}

std::optional<PrivateCupsd::JobState> PrivateCupsd::waitForJobEnd(int jobId) const {
  std::optional<JobState> last;
  test_support::waitUntil(
      [&] {
        // An unanswered query only empties last and polling goes on, so a restart of cupsd in the
        // meantime does not end the wait.
        last = jobState(jobId);
        return last && isFinal(last->state);
      },
      std::chrono::seconds(120));
  // The wait can also end by its 120-second limit with last still holding, say, a processing job;
  // that counts as never finished.
  if (last && isFinal(last->state))
    return last;
  return std::nullopt;
}

}  // namespace test_support
