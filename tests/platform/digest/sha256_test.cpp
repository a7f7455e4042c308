// SHA-256 against the published test vectors (FIPS 180-2, appendix B, and
// NIST's example values), whole and fed piece by piece: the expected digests
// are written out here, never computed by the function under test.

#include "platform/digest/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marrowfen::digest {
namespace {

struct Vector {
  const char* name;
  std::string message;
  const char* digest;
};

const std::vector<Vector>& vectors() {
  static const std::vector<Vector> all = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits, two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
       "nopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"a million 'a'", std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // 55 and 56 bytes: the last length that fits the first block's padding, and the first that does not.
      {"55 bytes", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"56 bytes", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {"64 bytes", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"bytes 0 to 255", [] {
         std::string all_bytes;
         for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
         return all_bytes;
       }(),
       "40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880"},
  };
  return all;
}

TEST(Sha256Vectors, WholeMessage) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(sha256_hex(v.message), v.digest);
  }
}

// Pieces of every size from one byte to more than a block, so that pieces end
// inside, at and across the 64-byte block boundaries.
TEST(Sha256Vectors, MessageFedInPiecesOfEverySize) {
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                            std::size_t{1000}, std::size_t{4096}}) {
    for (const auto& v : vectors()) {
      SCOPED_TRACE(std::string(v.name) + ", pieces of " + std::to_string(piece));
      Sha256 digest;
      digest.update("");  // an empty piece changes nothing
      for (std::size_t at = 0; at < v.message.size(); at += piece) {
        digest.update(std::string_view(v.message).substr(at, piece));
      }
      EXPECT_EQ(digest.hex(), v.digest);
    }
  }
  // Pieces growing by one byte each: no two consecutive pieces end at the same offset in a block.
  const std::string million(1'000'000, 'a');
  Sha256 digest;
  for (std::size_t at = 0, piece = 1; at < million.size(); at += piece, ++piece) {
    digest.update(std::string_view(million).substr(at, piece));
  }
  EXPECT_EQ(digest.hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256Vectors, MovedDigestCarriesOnWhereItWas) {
  Sha256 first;
  first.update("a");
  Sha256 moved = std::move(first);
  moved.update("bc");
  EXPECT_EQ(moved.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace marrowfen::digest
