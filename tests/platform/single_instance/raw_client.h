#pragma once
// A client of the one-desktop channel that sends what a test tells it to, or
// nothing: connected to the copy that holds `name` for this user, it stays
// connected until closed or destroyed.

#include <memory>
#include <string>
#include <string_view>

namespace marrowfen::instance::testing {

class RawClient {
 public:
  // Connects, waiting up to two seconds for the channel; check connected().
  explicit RawClient(const std::string& name);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const;
  bool send(std::string_view text);
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> _impl;
};

}  // namespace marrowfen::instance::testing
