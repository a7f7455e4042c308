#pragma once
// How long requests take on one kept-alive connection. A server that writes an
// answer in several pieces with Nagle's algorithm on holds back every piece after
// the first until the client acknowledges it, and a client delays that
// acknowledgement by about 40 ms: each request after the first on a reused
// connection then takes about 40 ms. Header only: a test that uses it links
// PkgConfig::HTTPLIB itself.
//
//   auto times = testing::reused_connection_times("127.0.0.1", port, 9,
//       [](httplib::Client& c) { return c.Get("/x"); });
//   EXPECT_LT(testing::median(times), testing::NO_STALL_BOUND);

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace marrowfen::testing {

// Far below the 40 ms stall, far above a loopback exchange on a loaded machine.
inline constexpr double NO_STALL_BOUND = 0.015;

// The seconds each of `count` sequential requests took after the first, which
// opens the connection; all go over one client that keeps its connection and
// sends without delay of its own, so any stall is the server's.
inline std::vector<double> reused_connection_times(const std::string& host, int port, int count,
                                                   const std::function<httplib::Result(httplib::Client&)>& request) {
  httplib::Client client(host, port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    httplib::Result result = request(client);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result) throw std::runtime_error("request failed: " + httplib::to_string(result.error()));
    if (i > 0) times.push_back(seconds);
  }
  return times;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace marrowfen::testing
