// devserver: a local stand-in of the cloud print service over HTTPS, for tests and the demo.
#include "CertificateFactory.h"
#include "DevServer.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

namespace {

// Turns the command line into a server configuration, makes certificates and an upload directory
// where none were named, then binds, prints the port and serves until a signal or a failure ends
// the run. Order matters: the stop signals are blocked before the waiter thread starts, and the
// temporary directories are declared before the server, so they are removed only after it is gone.
// The exit status is 2 when parsing gives no options, 1 when starting or running fails, and 0
// otherwise.
const char* const usage =
    "usage: devserver [--listen ADDR] [--public-host NAME] [--port N]\n"
    "                 [--cert FILE --key FILE | --cert-dir DIR] [--scenario FILE] [--record FILE]\n"
    "                 [--upload-dir DIR] [--exit-with-parent]\n";

struct Options {
  devserver::DevServerConfig config;
  std::filesystem::path certDir;
  bool exitWithParent = false;
};

// nullopt makes main print the usage and return 2; --help takes that path too, only without an
// error line.
std::optional<Options> parseArguments(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--exit-with-parent") {
      o.exitWithParent = true;
      continue;
    }
    if (arg == "--help" || arg == "-h")
      return std::nullopt;
    // The options below all take a value, so flags without one must be handled above this check. A
    // trailing "--port" ends here.
    if (i + 1 >= argc) {
      std::cerr << "devserver: " << arg << " needs a value\n";
      return std::nullopt;
    }
    const std::string value = argv[++i];
    if (arg == "--listen") {
      o.config.listenAddress = value;
    } else if (arg == "--public-host") {
      o.config.publicHost = value;
    } else if (arg == "--port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      // strtol leaves end at the first character it did not take, so "80x" is refused, and a
      // number too large for long is clamped and fails the range check. 0 passes; main later
      // prints the port bind() reports, not this one.
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) {
        std::cerr << "devserver: bad port " << value << '\n';
        return std::nullopt;
      }
      o.config.port = static_cast<int>(port);
    } else if (arg == "--cert") {
      o.config.certFile = value;
    } else if (arg == "--key") {
      o.config.keyFile = value;
    } else if (arg == "--cert-dir") {
      o.certDir = value;
    } else if (arg == "--scenario") {
      o.config.scenarioFile = value;
    } else if (arg == "--record") {
      o.config.recordFile = value;
    } else if (arg == "--upload-dir") {
      o.config.uploadDir = value;
    } else {
      std::cerr << "devserver: unknown option " << arg << '\n';
      return std::nullopt;
    }
  }
  // Having exactly one of the two is the error: a certificate without a key compares false with
  // true. Later code can therefore test certFile alone.
  if (o.config.certFile.empty() != o.config.keyFile.empty()) {
    std::cerr << "devserver: --cert and --key go together\n";
    return std::nullopt;
  }
  if (!o.config.certFile.empty() && !o.certDir.empty()) {
    std::cerr << "devserver: give either --cert/--key or --cert-dir\n";
    return std::nullopt;
  }
  return o;
}

// A directory the server made for itself and removes when it ends.
class OwnedTempDir {
 public:
  bool create(const char* prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp writes the real name over the XXXXXX in tmpl. On failure path_ stays empty, so the
    // destructor removes nothing.
    if (!::mkdtemp(tmpl.data()))
      return false;
    path_ = tmpl;
    return true;
  }
  ~OwnedTempDir() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = parseArguments(argc, argv);
  if (!options) {
    std::cerr << usage;
    return 2;
  }
  devserver::DevServerConfig& config = options->config;

  // A dropped client must not kill the server through a write to its closed socket.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT are taken by one thread, so every other thread runs undisturbed.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Threads created later inherit this mask. A signal that arrives before the waiter runs stays
  // pending until sigwait takes it, so it is not lost.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  if (options->exitWithParent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that ended before the prctl call triggers no signal; being a child of process 1
    // already shows that case.
    if (::getppid() == 1)
      return 1;
  }

  OwnedTempDir ownCertDir;
  if (config.certFile.empty()) {
    if (options->certDir.empty()) {
      if (!ownCertDir.create("devserver-certs")) {
        std::cerr << "devserver: cannot create a temporary directory\n";
        return 1;
      }
      options->certDir = ownCertDir.path();
      std::cerr << "devserver: certificates in " << ownCertDir.path().string() << '\n';
    }
    std::string error;
    const auto paths = devserver::ensureCertificates(options->certDir, error);
    if (!paths) {
      std::cerr << "devserver: " << error << '\n';
      return 1;
    }
    config.certFile = paths->serverCert;
    config.keyFile = paths->serverKey;
  }

  OwnedTempDir ownUploadDir;
  if (config.uploadDir.empty()) {
    if (!ownUploadDir.create("devserver-uploads")) {
      std::cerr << "devserver: cannot create a temporary directory\n";
      return 1;
    }
    config.uploadDir = ownUploadDir.path();
    std::cerr << "devserver: uploads in " << ownUploadDir.path().string() << '\n';
  } else {
    std::error_code ec;
    std::filesystem::create_directories(config.uploadDir, ec);
  }

  devserver::DevServer server(config);
  std::string error;
  const std::optional<int> port = server.bind(error);
  if (!port) {
    std::cerr << "devserver: " << error << '\n';
    return 1;
  }

  std::atomic<bool> finished{false};
  std::thread signalWaiter([&server, &stopSignals, &finished] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // A signal right after binding can come before the server runs; stop() is repeated until
    // the server has noticed.
    while (!finished) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // endl flushes, which a parent reading this line through a pipe depends on. The other messages
  // go to stderr, so stdout carries just the port.
  std::cout << "PORT " << *port << std::endl;
  const bool ok = server.run();
  // Must be set before the SIGTERM below, so that a waiter woken by it skips its loop. If the
  // waiter has already taken a signal, the extra one stays blocked and pending and does not end
  // the process.
  finished = true;
  server.stop();
  // Wakes the waiter when the server ended on its own.
  ::kill(::getpid(), SIGTERM);
  signalWaiter.join();
  return ok ? 0 : 1;
}
