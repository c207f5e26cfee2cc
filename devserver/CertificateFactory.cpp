// The devserver's throwaway CA and localhost server certificate, made with OpenSSL.
#include "CertificateFactory.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <memory>
#include <system_error>

namespace devserver {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
// unique_ptr does not call its deleter for a null pointer, so fclose is not handed the null that
// openForWrite may return.
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using FilePtr = std::unique_ptr<FILE, FileClose>;

// Gives null on failure; ensureCertificates checks both of its keys before it uses either.
PkeyPtr makeKey() {
  return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// The context tells OpenSSL which certificates "hash" and "keyid" refer to. "hash" is computed
// from the certificate's public key, so the key must be set first; "keyid" is taken from the
// issuer, which must already carry its own subject key identifier.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext)
    return false;
  // The certificate takes a copy, so the extension is freed here whether or not adding it worked.
  // Position -1 appends.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool setRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    return false;
  // DER integers are signed, and a set top bit would make the number negative. A first byte of
  // 0xc3 becomes 0x43, which leaves 127 random bits.
  bytes[0] &= 0x7f;  // keep the serial positive
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (!bn)
    return false;
  // The number is written into the certificate's own serial field, so there is no new ASN1_INTEGER
  // to free.
  const bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

// Whether r and s of the certificate's ECDSA P-256 signature both take all 32 bytes.
bool hasFullLengthSignature(const X509* cert) {
  const ASN1_BIT_STRING* signature = nullptr;
  // The signature stays owned by the certificate and must not be freed. The parsed copy below is
  // separate and has to be.
  X509_get0_signature(&signature, nullptr, cert);
  if (!signature)
    return false;
  const unsigned char* der = ASN1_STRING_get0_data(signature);
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
  if (!parsed)
    return false;
  // The encoded integers carry no padding to 32 bytes, so a value whose top byte is zero counts as
  // 31 bytes or fewer and is turned down.
  const bool full =
      BN_num_bytes(ECDSA_SIG_get0_r(parsed)) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(parsed)) == 32;
  ECDSA_SIG_free(parsed);
  return full;
}

// A null issuer, passed together with a null issuerKey, makes a self-signed CA; otherwise the
// result is a server certificate signed by that issuer. The steps build on each other: public key
// and names before extensions, and the signature last because it covers all of them.
X509Ptr makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey) {
  X509Ptr cert(X509_new());
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !setRandomSerial(cert.get()))
    return nullptr;
  // Valid from an hour ago, which tolerates a client clock running slightly behind, until 30 days
  // (2,592,000 seconds) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
  if (X509_set_pubkey(cert.get(), key) != 1)
    return nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Nubis Print devserver"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // For the CA the signer is the certificate itself, so its subject must be filled in before it is
  // copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1)
    return nullptr;

  bool ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    // Each call runs only if the ones before it succeeded. Clients match the host against the
    // subject alternative names, so a new host name for the devserver has to be added to that
    // list.
    ok = ok && addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
         addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), signer, NID_key_usage,
                      "critical,digitalSignature,keyEncipherment") &&
         addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert.get(), signer, NID_subject_alt_name,
                      "IP:127.0.0.1,IP:::1,DNS:localhost,DNS:quorvel.localhost");
  } else {
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  if (!ok)
    return nullptr;
  // Some verifiers (Wine's certificate chain check among them) misread an ECDSA signature whose
  // r or s has leading zero bytes, about one signature in a hundred; signing anew gives other
  // values.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // X509_sign returns the signature's size, so zero or less is a failure. Each pass replaces the
    // previous signature and leaves the signed contents unchanged.
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0)
      return nullptr;
    if (hasFullLengthSignature(cert.get()))
      return cert;
  }
  return nullptr;
}

FilePtr openForWrite(const std::filesystem::path& path, mode_t mode) {
  // open takes the permissions at creation, so the private key file is not briefly created with
  // wider ones, as fopen followed by chmod would do.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0)
    return nullptr;
  FILE* f = ::fdopen(fd, "w");
  // fdopen takes over the descriptor only when it succeeds; otherwise it has to be closed here.
  if (!f)
    ::close(fd);
  return FilePtr(f);
}

bool writeCert(const std::filesystem::path& path, X509* cert) {
  FilePtr f = openForWrite(path, 0644);
  // PEM output is buffered, so a full disk may show up only at the flush. It is checked here
  // because the deleter drops the result of fclose.
  return f && PEM_write_X509(f.get(), cert) == 1 && std::fflush(f.get()) == 0;
}

bool writeKey(const std::filesystem::path& path, EVP_PKEY* key) {
  FilePtr f = openForWrite(path, 0600);
  // No cipher is given, so the key is written unencrypted and the server can load it without a
  // passphrase.
  return f && PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
         std::fflush(f.get()) == 0;
}

}  // namespace

std::optional<CertificatePaths> ensureCertificates(const std::filesystem::path& dir,
                                                   std::string& error) {
  CertificatePaths paths{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  std::error_code ec;
  // Files are reused only as a complete set. If one is missing all three are made again, because
  // the CA key is gone and a new server certificate needs a new CA.
  if (std::filesystem::exists(paths.caCert, ec) && std::filesystem::exists(paths.serverCert, ec) &&
      std::filesystem::exists(paths.serverKey, ec))
    return paths;

  std::filesystem::create_directories(dir, ec);
  if (ec) {
    error = "cannot create " + dir.string() + ": " + ec.message();
    return std::nullopt;
  }
  PkeyPtr caKey = makeKey();
  PkeyPtr serverKey = makeKey();
  if (!caKey || !serverKey) {
    error = "key generation failed";
    return std::nullopt;
  }
  X509Ptr ca = makeCertificate(caKey.get(), "devserver throwaway CA", nullptr, nullptr);
  // The server certificate copies its issuer name and key identifier from the finished CA, so the
  // CA has to be made first.
  X509Ptr server =
      ca ? makeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get()) : nullptr;
  if (!ca || !server) {
    error = "certificate creation failed";
    return std::nullopt;
  }
  // The CA key is not kept: nothing else should ever be signed with it.
  if (!writeCert(paths.caCert, ca.get()) || !writeCert(paths.serverCert, server.get()) ||
      !writeKey(paths.serverKey, serverKey.get())) {
    error = "cannot write certificates into " + dir.string();
    return std::nullopt;
  }
  return paths;
}

}  // namespace devserver
