// Runs the directory domain lookup once for the user named in the first argument (none without
// one), so that each run reads the LDAP client configuration afresh. The log goes to standard
// error, the domain to standard output as DOMAIN=[...].
#include "CVDirectory.h"

#include <cstdio>

int main(int argc, char** argv) {
  std::optional<std::string> user;
  if (argc > 1) {
    user = argv[1];
  }
  const auto service = CVMakeLDAPDirectoryService();
  const std::string domain = CVDirectoryDomainNameForUser(user, *service);
  std::printf("DOMAIN=[%s]\n", domain.c_str());
  return 0;
}
