#pragma once
// The HTTP facility's test seam for one test: every request of the process is
// recorded (method, address, time-out, body) and answered by a handler instead
// of the network, so that what the program gives each request can be read
// back, and an answer can take as long as the test says on a virtual clock.
// Installed for the object's lifetime; create it before the requests it is to
// see and let it go after they are done.

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/http.h"
#include "platform/json/json.h"

namespace marrowfen::testing {

struct ExchangedRequest {
  std::string method;
  std::string url;
  http::Timeout timeout{0.0};
  std::string body;   // the JSON body as sent (json::dumps), or empty
};

class TestExchange {
 public:
  using Handler = std::function<http::Response(const http::Request&)>;

  // 200 with `{}` as application/json, unless a handler is given.
  explicit TestExchange(Handler handler = {}) : _handler(std::move(handler)) {
    http::set_test_exchange([this](const http::Request& request) {
      Handler handler;
      {
        std::lock_guard lock(_mutex);
        _requests.push_back({request.method, request.url, request.timeout,
                             request.json ? json::dumps(*request.json) : std::string()});
        handler = _handler;
      }
      return handler ? handler(request) : answer(200, "{}");
    });
  }
  ~TestExchange() { http::set_test_exchange(nullptr); }
  TestExchange(const TestExchange&) = delete;
  TestExchange& operator=(const TestExchange&) = delete;

  void set_handler(Handler handler) {
    std::lock_guard lock(_mutex);
    _handler = std::move(handler);
  }
  std::vector<ExchangedRequest> requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
  }

  static http::Response answer(int status, std::string body, std::string type = "application/json") {
    http::Response response;
    response.status_code = status;
    response.content = std::move(body);
    if (!type.empty()) response.headers["Content-Type"] = std::move(type);
    return response;
  }

 private:
  mutable std::mutex _mutex;
  Handler _handler;
  std::vector<ExchangedRequest> _requests;
};

}  // namespace marrowfen::testing
