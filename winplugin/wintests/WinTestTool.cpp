// wintest_tool: what the Windows tests need done inside a Wine prefix.
//   trust-ca PEM                  adds the CA to the current user's "Root" store
//   set-credentials KEY TOK SRV   writes REG_SZ "token" and "server" under HKCU\KEY
//   key-exists KEY                exit status 0 when HKCU\KEY exists, 1 when not
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "wkit/Registry.h"
#include "wkit/Text.h"

namespace {

int trustCa(const char* pemPath) {
  std::ifstream in(pemPath, std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), {});
  DWORD size = 0;
  if (pem.empty() ||
      !::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
    std::fprintf(stderr, "wintest_tool: %s is no PEM certificate\n", pemPath);
    return 1;
  }
  std::vector<BYTE> der(size);
  ::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                         der.data(), &size, nullptr, nullptr);
  HCERTSTORE store =
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!store) {
    std::fprintf(stderr, "wintest_tool: cannot open the Root store (%lu)\n", ::GetLastError());
    return 1;
  }
  const BOOL added = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  ::CertCloseStore(store, 0);
  if (!added) {
    std::fprintf(stderr, "wintest_tool: cannot add the CA (%lu)\n", ::GetLastError());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "trust-ca" && argc == 3)
    return trustCa(argv[2]);
  if (command == "set-credentials" && argc == 5) {
    const std::wstring key = WKit::toWide(argv[2]);
    return WKit::Registry::writeString(key, L"token", WKit::toWide(argv[3])) &&
                   WKit::Registry::writeString(key, L"server", WKit::toWide(argv[4]))
               ? 0
               : 1;
  }
  if (command == "key-exists" && argc == 3)
    return WKit::Registry::keyExists(WKit::toWide(argv[2])) ? 0 : 1;
  std::fprintf(stderr,
               "usage: wintest_tool trust-ca PEM | set-credentials KEY TOKEN SERVER | "
               "key-exists KEY\n");
  return 2;
}
