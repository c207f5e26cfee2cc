// wkhost's SHA-256 on Linux, with OpenSSL.
#include <openssl/evp.h>

#include "Sha256.h"

// Hashes a stream piece by piece in one OpenSSL context. hex() finishes a copy of that context, so
// update() may go on afterwards. The first failed call frees the context, and from then on the
// null pointer makes update() do nothing and hex() return an empty string.
struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
  void fail() {
    EVP_MD_CTX_free(context);
    context = nullptr;
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context != nullptr && EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1)
    state_->fail();
}

Sha256::~Sha256() = default;

void Sha256::update(const void* bytes, std::size_t length) {
  if (state_->context != nullptr && EVP_DigestUpdate(state_->context, bytes, length) != 1)
    state_->fail();
}

std::string Sha256::hex() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  bool ok = copy != nullptr && state_->context != nullptr &&
            EVP_MD_CTX_copy_ex(copy, state_->context) == 1 &&
            EVP_DigestFinal_ex(copy, digest, &length) == 1;
  EVP_MD_CTX_free(copy);
  std::string hex;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned int i = 0; ok && i < length; ++i) {
    // High half first, so the byte 0x3f becomes "3f".
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xf];
  }
  return hex;
}
