#pragma once
// Bodies compressed as a server would send them, for the content-encoding tests.
// Users link ZLIB::ZLIB.

#include <zlib.h>

#include <string>

namespace marrowfen::testing {

// window_bits: 15 + 16 for gzip, 15 for zlib-wrapped deflate, -15 for raw deflate.
inline std::string compress(const std::string& data, int window_bits) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

inline std::string gzip(const std::string& data) { return compress(data, 15 + 16); }

}  // namespace marrowfen::testing
