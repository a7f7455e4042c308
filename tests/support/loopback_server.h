#pragma once
// A cpp-httplib server on 127.0.0.1 for tests, with the requests it received.
// Only requests that a route handled are recorded: once answered, or, for
// fakes that need the moment a request came (before a handler holds it), as
// their routes record them.
//
//   LoopbackServer server([](httplib::Server& s) {
//     s.Get("/x", [](const httplib::Request&, httplib::Response& r) { r.set_content("{}", "application/json"); });
//   });
//   ... request server.url() + "/x" ...
//   EXPECT_EQ(server.requests().at(0).method, "GET");

#include <httplib.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/server_thread.h"

namespace marrowfen::testing {

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string target;  // path with query, as sent
  httplib::Headers headers;
  std::string body;
  httplib::MultipartFormDataMap files;  // the parts of a multipart form
  double at = 0;                        // when it came, as the recording route tells

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
};

class LoopbackServer {
 public:
  enum class Recording { Answered, ByRoutes };

  // `routes` registers the handlers; it runs before the server starts.
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& routes,
                          Recording recording = Recording::Answered) {
    // Recorded after the handler (the body is read by then) and before the
    // answer goes out, so a client that has its answer finds its request here.
    if (recording == Recording::Answered) {
      _server.set_post_routing_handler(
          [this](const httplib::Request& request, httplib::Response&) { record(request); });
    }
    routes(_server);
    // No 40 ms wait for a delayed acknowledgement on a reused connection.
    _server.set_tcp_nodelay(true);
    _running.emplace(_server);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return _running->port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
  }
  // Adds a request to requests(); for routes of a server made with Recording::ByRoutes.
  void record(const httplib::Request& request, double at = 0) {
    std::lock_guard lock(_mutex);
    _requests.push_back({request.method, request.path, request.target, request.headers, request.body, request.files, at});
  }

 private:
  mutable std::mutex _mutex;
  std::vector<ReceivedRequest> _requests;
  httplib::Server _server;
  std::optional<ServerThread> _running;  // last: stops first
};

}  // namespace marrowfen::testing
