// Makes or reuses the devserver's test CA and server certificate in a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace devserver {

struct CertificatePaths {
  std::filesystem::path caCert;
  std::filesystem::path serverCert;
  std::filesystem::path serverKey;
};

// Makes sure dir holds ca.pem, server.pem and server.key; missing ones are generated as a
// throwaway CA and a server certificate for 127.0.0.1, ::1 and localhost signed by it.
// On failure, error says why.
std::optional<CertificatePaths> ensureCertificates(const std::filesystem::path& dir,
                                                   std::string& error);

}  // namespace devserver
