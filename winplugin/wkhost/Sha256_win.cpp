// wkhost's SHA-256 on Windows, with BCrypt.
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <algorithm>

#include "Sha256.h"

// Hashes a stream piece by piece in one BCrypt hash object. hex() finishes a duplicate, so
// update() may go on afterwards. The first failure closes both handles, and from then on the null
// hash makes update() do nothing and hex() return an empty string.
struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() { fail(); }
  // The hash goes before the provider it was made from. Nulling both lets the destructor call this
  // again without closing anything twice.
  void fail() {
    if (hash)
      ::BCryptDestroyHash(hash);
    if (algorithm)
      ::BCryptCloseAlgorithmProvider(algorithm, 0);
    hash = nullptr;
    algorithm = nullptr;
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // A reusable hash, so that hex() can finish a duplicate and leave this one going.
  if (!BCRYPT_SUCCESS(
          ::BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      !BCRYPT_SUCCESS(
          ::BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0)))
    state_->fail();
}

Sha256::~Sha256() = default;

void Sha256::update(const void* bytes, std::size_t length) {
  auto* p = static_cast<UCHAR*>(const_cast<void*>(bytes));
  while (state_->hash && length > 0) {
    // BCryptHashData takes a 32-bit length, so larger buffers go in steps of 1 GiB: 2.5 GiB
    // becomes 1, 1 and 0.5.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(length, 1u << 30));
    if (!BCRYPT_SUCCESS(::BCryptHashData(state_->hash, p, chunk, 0)))
      state_->fail();
    p += chunk;
    length -= chunk;
  }
}

std::string Sha256::hex() const {
  if (!state_->hash)
    return {};
  BCRYPT_HASH_HANDLE copy = nullptr;
  // A SHA-256 digest is 32 bytes, 64 hex digits.
  UCHAR digest[32];
  bool ok = BCRYPT_SUCCESS(::BCryptDuplicateHash(state_->hash, &copy, nullptr, 0, 0)) &&
            BCRYPT_SUCCESS(::BCryptFinishHash(copy, digest, sizeof digest, 0));
  if (copy)
    ::BCryptDestroyHash(copy);
  std::string hex;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned i = 0; ok && i < sizeof digest; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xf];
  }
  return hex;
}
