#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace marrowfen::digest {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 fed piece by piece, for bytes that arrive in chunks.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything fed so far, as 64 lower-case hexadecimal digits;
  // ends this digest (feed nothing more afterwards).
  std::string hex();

 private:
  struct Context;
  std::unique_ptr<Context> _context;
};

}  // namespace marrowfen::digest
