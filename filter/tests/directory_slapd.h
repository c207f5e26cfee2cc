// A throwaway slapd on a free port of 127.0.0.1, for the directory tests.
#pragma once

#include "ChildProcess.h"
#include "TestSupport.h"

#include <string>
#include <utility>
#include <vector>

namespace directorytest {

// A throwaway slapd on 127.0.0.1 and a free port, with its own configuration and data in a
// temporary tree; stopped by its process id and removed with the tree.
class Slapd {
 public:
  struct Database {
    std::string suffix;
    std::string ldif;  // the entries, the suffix's own first
  };

  // `rootDSEExtra` holds attribute lines the root DSE publishes besides its own.
  explicit Slapd(std::vector<Database> databases, std::string rootDSEExtra = {});
  ~Slapd();
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  bool running() const { return _slapd && _slapd->running(); }
  int port() const { return _port; }
  std::string uri() const { return "ldap://127.0.0.1:" + std::to_string(_port) + "/"; }
  // What slapd and slapadd said, for a failing test's message.
  std::string log() const;
  void stop();

 private:
  test_support::TempDir _dir;
  std::optional<test_support::ChildProcess> _slapd;
  int _port = 0;
  std::string _setupOutput;
};

}  // namespace directorytest
