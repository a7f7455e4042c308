#pragma once
// Runs a cpp-httplib server (plain or TLS), bound to a free port on 127.0.0.1,
// on a thread of its own from construction until scope end. The server's
// routes are added before; the server must outlive this object.

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace marrowfen::testing {

class ServerThread {
 public:
  explicit ServerThread(httplib::Server& server) : _server(server) {
    _port = _server.bind_to_any_port("127.0.0.1");
    if (_port <= 0) throw std::runtime_error("cannot bind a loopback port");
    _thread = std::thread([this] { _server.listen_after_bind(); });
    // stop() only works once the server runs.
    while (!_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ServerThread() {
    _server.stop();
    _thread.join();
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  int port() const { return _port; }

 private:
  httplib::Server& _server;
  int _port = 0;
  std::thread _thread;
};

}  // namespace marrowfen::testing
