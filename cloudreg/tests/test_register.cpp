// Stores a registration the way a completed sign-in would, for the demo and shell-level tests.
// The token is read from standard input so it never appears in a process listing.
#include "VPTokenStore.h"

#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

int main(int argc, char* argv[]) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: cloudreg-test-register SERVER [ACCOUNT] < TOKEN\n";
    return 64;
  }
  std::string token{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r'))
    token.pop_back();
  if (token.empty()) {
    std::cerr << "cloudreg-test-register: no token on standard input\n";
    return 65;
  }
  std::optional<std::string> account;
  if (argc == 3)
    account = argv[2];
  const bool ok = VPTokenStore::setTokenForServerAndAccount(
      std::vector<unsigned char>(token.begin(), token.end()), argv[1], account);
  return ok ? 0 : 1;
}
