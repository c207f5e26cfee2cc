// Starts the devserver program for a test, waits for its port, and stops and cleans it up.
#include "DevServerProcess.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

// Runs the devserver program as a child process with its working files in a temporary directory,
// and lets a test steer and inspect it. start() returns an object only after reading the port from
// the child's stdout; the destructor stops the child first and then removes the directory. In
// between, the two processes communicate through files: setScenario() replaces the one that shapes
// the answers, while requests() and clearRequests() read and empty the record of what arrived.
extern char** environ;

namespace devserver_testing {
namespace {

// Covers everything the child does before it prints its port, certificate setup included.
constexpr auto startTimeout = std::chrono::seconds(60);
// Applies once after SIGTERM and again after SIGKILL, so the destructor can wait about 40 seconds
// at worst.
constexpr auto stopTimeout = std::chrono::seconds(20);

// Owns both ends of a pipe. -1 marks an end that is closed or was never opened, so closing twice
// is harmless.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0)
      fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool valid() const { return fds_[0] >= 0; }
  int read() const { return fds_[0]; }
  int write() const { return fds_[1]; }
  void closeRead() {
    if (fds_[0] >= 0)
      ::close(fds_[0]);
    fds_[0] = -1;
  }
  void closeWrite() {
    if (fds_[1] >= 0)
      ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

// Reads the first line of fd, giving up at the deadline or at end of input.
std::optional<std::string> readLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  while (true) {
    // Worked out anew each round, so interruptions and slow input cannot stretch the deadline.
    // Less than a millisecond left truncates to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return std::nullopt;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR)
      continue;
    // End of input before a newline discards what was collected: "PORT 80" without its line end
    // gives nullopt.
    if (n <= 0)
      return std::nullopt;
    if (c == '\n')
      return line;
    line += c;
  }
}

bool waitForExit(pid_t pid, std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // waitpid gives 0 while the child still runs. An error other than EINTR, such as no such
    // child, also counts as exited, since there is nothing left to wait for.
    if (r == pid || (r < 0 && errno != EINTR))
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<std::filesystem::path> makeTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/devserver-test-XXXXXX";
  if (!::mkdtemp(tmpl.data()))
    return std::nullopt;
  return std::filesystem::path(tmpl);
}

}  // namespace

std::unique_ptr<DevServerProcess> DevServerProcess::start(const DevServerOptions& options) {
  // Created first, so that each early return below runs the destructor, which undoes whatever has
  // been set up by then.
  std::unique_ptr<DevServerProcess> p(new DevServerProcess());
  const auto temp = makeTempDir();
  if (!temp) {
    std::cerr << "DevServerProcess: cannot create a temporary directory\n";
    return nullptr;
  }
  p->tempDir_ = *temp;
  p->certDir_ =
      options.certDir.empty() ? p->tempDir_ / "certs" : std::filesystem::path(options.certDir);
  p->scenarioFile_ = p->tempDir_ / "scenario.json";
  p->recordFile_ = p->tempDir_ / "requests.jsonl";
  p->uploadDir_ = p->tempDir_ / "uploads";
  std::error_code ec;
  std::filesystem::create_directories(p->uploadDir_, ec);
  // Creates the record empty, so requests() and clearRequests() have a file to work on before the
  // first request.
  std::ofstream(p->recordFile_).close();

  std::vector<std::string> args = {DEVSERVER_PATH,
                                   "--listen",
                                   "127.0.0.1",
                                   "--port",
                                   "0",
                                   "--cert-dir",
                                   p->certDir_,
                                   "--scenario",
                                   p->scenarioFile_,
                                   "--record",
                                   p->recordFile_,
                                   "--upload-dir",
                                   p->uploadDir_,
                                   "--exit-with-parent"};
  if (!options.publicHost.empty()) {
    args.insert(args.end(), {"--public-host", options.publicHost});
    p->publicHost_ = options.publicHost;
  }
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here on; that is why the
  // public host is added above.
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  Pipe out;
  if (!out.valid())
    return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The pipe's own descriptors close on exec, but the copy made by dup2 does not carry that flag,
  // so the child keeps it as stdout.
  posix_spawn_file_actions_adddup2(&actions, out.write(), STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, DEVSERVER_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, a child that died early would give no end of input, and
  // readLine would sit out the whole timeout.
  out.closeWrite();
  if (rc != 0) {
    std::cerr << "DevServerProcess: cannot start " << DEVSERVER_PATH << '\n';
    return nullptr;
  }
  // Set before the port is read, so that the failure returns below also stop and reap the child.
  p->pid_ = pid;

  const auto line = readLine(out.read(), std::chrono::steady_clock::now() + startTimeout);
  // rfind with position 0 matches only at the start of the line. For "PORT 43127" the number
  // begins at offset 5, and atoi gives 43127.
  if (!line || line->rfind("PORT ", 0) != 0) {
    std::cerr << "DevServerProcess: devserver did not report its port\n";
    return nullptr;  // the destructor stops the child and removes the tree
  }
  p->port_ = std::atoi(line->c_str() + 5);
  if (p->port_ <= 0)
    return nullptr;
  return p;
}

DevServerProcess::~DevServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!waitForExit(pid_, stopTimeout)) {
      std::cerr << "DevServerProcess: devserver ignored SIGTERM, killing it\n";
      ::kill(pid_, SIGKILL);
      waitForExit(pid_, stopTimeout);
    }
  }
  if (!tempDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tempDir_, ec);
  }
}

int DevServerProcess::port() const {
  return port_;
}

std::string DevServerProcess::server() const {
  return publicHost_ + ":" + std::to_string(port_);
}

std::string DevServerProcess::caFile() const {
  return (certDir_ / "ca.pem").string();
}

std::string DevServerProcess::uploadDir() const {
  return uploadDir_.string();
}

void DevServerProcess::setScenario(const nlohmann::json& s) {
  // The server reads the file at every request: a rename never shows it half written.
  const std::filesystem::path tmp = tempDir_ / "scenario.json.tmp";
  {
    // The inner block closes the stream, and so flushes it, before the rename. The temporary file
    // lies in the same directory as its target, which keeps the rename within one file system.
    std::ofstream out(tmp, std::ios::trunc);
    out << s.dump();
  }
  std::error_code ec;
  std::filesystem::rename(tmp, scenarioFile_, ec);
}

std::vector<nlohmann::json> DevServerProcess::requests() const {
  std::vector<nlohmann::json> result;
  std::ifstream in(recordFile_);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions turned off, a line that does not parse, such as one still being written,
    // comes back discarded and is skipped.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded())
      result.push_back(std::move(j));
  }
  return result;
}

void DevServerProcess::clearRequests() {
  // The server appends (O_APPEND), so its next line lands at the start of the emptied file.
  std::error_code ec;
  std::filesystem::resize_file(recordFile_, 0, ec);
}

std::string DevServerProcess::sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xa7 gives digits[10] and then digits[7], "a7". The 32 bytes of a
    // SHA-256 digest become 64 characters.
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 0xf];
  }
  return out;
}

}  // namespace devserver_testing
