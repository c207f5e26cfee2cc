// Starts and stops a private slapd with its own configuration and data, for the LDAP tests.
#include "directory_slapd.h"

#include "CVFileUtilities.h"
#include "ChildProcess.h"
#include "FreePort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

namespace directorytest {

namespace {

// Runs a private slapd: the constructor writes a configuration, loads each database with slapadd,
// starts the server and waits until canConnect reaches its port on the loopback address. _slapd
// holds a value only while there is a child to stop. A setup step that fails leaves it empty, so
// running() is false and log() tells why. stop() ends the child and may be called repeatedly; the
// destructor relies on that.
bool canConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

Slapd::Slapd(std::vector<Database> databases, std::string rootDSEExtra) {
  const std::string dir = _dir.path().string();
  // slapd reads this file from top to bottom: the schemas and the mdb module must be known before
  // a database uses them, and global settings must stand before the first database line.
  std::string conf = "include " SLAPD_SCHEMA_DIR
                     "/core.schema\n"
                     "include " SLAPD_SCHEMA_DIR
                     "/cosine.schema\n"
                     "pidfile " +
                     dir +
                     "/slapd.pid\n"
                     "argsfile " +
                     dir +
                     "/slapd.args\n"
                     "modulepath " SLAPD_MODULE_DIR
                     "\n"
                     "moduleload back_mdb\n";
  if (!rootDSEExtra.empty()) {
    // The root DSE is the entry with the empty name, hence the bare "dn:" line in front of the
    // attribute lines.
    testsupport::writeIn(_dir, "rootdse.ldif", "dn:\n" + rootDSEExtra);
    conf += "rootDSE " + dir + "/rootdse.ldif\n";
  }
  for (std::size_t i = 0; i < databases.size(); ++i) {
    const std::string data = dir + "/db" + std::to_string(i);
    // The mdb backend does not create its directory, so it has to exist before slapadd runs.
    std::filesystem::create_directory(data);
    conf += "database mdb\nmaxsize 10485760\nsuffix \"" + databases[i].suffix + "\"\ndirectory " +
            data + "\n";
  }
  const std::string confPath = testsupport::writeIn(_dir, "slapd.conf", conf);
  for (std::size_t i = 0; i < databases.size(); ++i) {
    const std::string ldif =
        testsupport::writeIn(_dir, "db" + std::to_string(i) + ".ldif", databases[i].ldif);
    test_support::ChildOptions slapadd;
    // -b picks the database by its suffix, as all of them share one configuration file.
    slapadd.argv = {SLAPADD_EXECUTABLE,  "-q", "-f", confPath, "-b",
                    databases[i].suffix, "-l", ldif};
    slapadd.stderrToStdout = true;
    const test_support::ChildResult added = test_support::runChild(slapadd);
    _setupOutput += added.out;
    // A child ended by a signal has no exit status to trust, so both are checked. slapd is not
    // started on partly loaded data.
    if (!added.exited || added.exitStatus != 0) {
      return;
    }
  }

  _port = test_support::freePort();
  // uri() is built from _port, so the port has to be chosen first.
  const std::string listen = uri();
  // A log file of its own, readable while slapd runs.
  const CVFileDescriptor log(
      ::open((dir + "/slapd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (log.get() < 0) {
    return;
  }
  test_support::ChildOptions options;
  // -d keeps slapd in the foreground, so the process id stays ours to stop.
  options.argv = {SLAPD_EXECUTABLE, "-f", confPath, "-h", listen, "-d", "0"};
  options.stdoutFd = log.get();
  options.stderrToStdout = true;
  _slapd = test_support::ChildProcess::spawn(options);
  if (!_slapd) {
    return;
  }
  // Bounded wait for the listener: a slapd that exits or never listens fails the test, not hangs
  // it.
  for (int attempt = 0; attempt < 400; ++attempt) {
    // At most 400 tries with 25 ms between them, about 10 seconds in all.
    if (canConnect(_port)) {
      return;
    }
    // A wait of zero only polls. If slapd has already ended, there is nothing left to signal, so
    // the child is dropped without stop().
    if (_slapd->wait(std::chrono::milliseconds(0))) {
      _slapd.reset();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  stop();
}

Slapd::~Slapd() {
  stop();
}

void Slapd::stop() {
  if (!_slapd) {
    return;
  }
  _slapd->signal(SIGTERM);
  // Waits without a time limit, so that the port and data files are no longer in use on return.
  _slapd->wait();
  _slapd.reset();
}

// Also works after stop(), as the folder lives as long as this object. The error_code form keeps a
// missing log file from throwing when setup ended before slapd was started.
std::string Slapd::log() const {
  std::error_code ec;
  std::string text = _setupOutput;
  if (std::filesystem::exists(_dir.path().string() + "/slapd.log", ec)) {
    text += testsupport::readFile(_dir.path().string() + "/slapd.log");
  }
  return text;
}

}  // namespace directorytest
