/*
 * Computes SHA-256 through OpenSSL's EVP interface. The constructor starts the digest, update
 * feeds it bytes and hex finishes it and turns the raw result into text, so the calls must come in
 * that order. An OpenSSL step that reports failure becomes a std::runtime_error.
 */
#include "platform/digest/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace marrowfen::digest {

namespace {

std::string to_hex(const unsigned char* digest, unsigned int length) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xA7 becomes 'a', then '7'.
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace

struct Sha256::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : _context(std::make_unique<Context>()) {
  if (!_context->md || EVP_DigestInit_ex(_context->md, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
}

// Defaulted here, where Context is a complete type, because unique_ptr needs its destructor to
// delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(_context->md, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(_context->md, digest, &length) != 1) throw std::runtime_error("SHA-256 digest failed");
  return to_hex(digest, length);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex();
}

}  // namespace marrowfen::digest
