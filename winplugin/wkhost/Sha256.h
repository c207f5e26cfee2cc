// Fast SHA-256 of the printed stream, for wkhost's job summary.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

// SHA-256 of a byte stream with the platform's crypto library (OpenSSL on Linux, BCrypt on
// Windows): the host hashes every byte of a printed job, so it must be fast.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* bytes, std::size_t length);
  // Lower-case hex of what was given so far; empty when hashing failed.
  std::string hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
