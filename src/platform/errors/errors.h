#pragma once
// The general failure types every layer may throw: a bad value and a missing key.

#include <stdexcept>
#include <string>
#include <string_view>

namespace marrowfen {

// A value error: bad input such as an unreadable file or a wrong member value.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A lookup failure for a missing member; its description is the member's name in
// single quotes, e.g. "'sha256'".
class KeyError : public std::runtime_error {
 public:
  explicit KeyError(std::string_view key) : std::runtime_error("'" + std::string(key) + "'"), _key(key) {}
  const std::string& key() const { return _key; }

 private:
  std::string _key;
};

}  // namespace marrowfen
