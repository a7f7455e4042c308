#pragma once
// Servers on 127.0.0.1 for the HTTP facility's tests: cpp-httplib servers (plain
// and TLS), raw socket servers for byte-level faults, a listener whose accept
// queue is full, and a self-signed certificate made at test time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/tcp.h"

namespace httplib {
class Server;
}

namespace marrowfen::testing {

class ServerThread;

// A cpp-httplib server listening on 127.0.0.1 on a free port, run on its own
// thread from start() until destruction. Routes are added to server() before start().
class LocalHttpServer {
 public:
  LocalHttpServer();  // plain HTTP
  LocalHttpServer(const std::filesystem::path& cert, const std::filesystem::path& key);  // HTTPS
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  httplib::Server& server() { return *_server; }
  void start();
  int port() const { return _port; }
  // "http://127.0.0.1:PORT" (or https, or another host name) followed by `path`.
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;

 private:
  std::unique_ptr<httplib::Server> _server;
  bool _tls = false;
  int _port = 0;
  std::unique_ptr<ServerThread> _running;  // last: stops first
};

// A TCP server on 127.0.0.1 that hands each accepted connection, one after the
// other, to a handler on the server's thread; the connection is closed when the
// handler returns.
class RawServer {
 public:
  using Socket = tcp::Socket;
  using Handler = std::function<void(Socket fd, RawServer& server)>;
  // `receive_buffer` > 0 shrinks the accepted sockets' receive buffers.
  explicit RawServer(Handler handler, int receive_buffer = 0);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return _port; }
  std::string url(const std::string& path) const;
  int connections() const { return _connections.load(); }

  // Handler helpers.
  // Waits until the server is being destroyed or `limit` has passed.
  void hold(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads a request head (through the blank line) and returns it; body bytes
  // that came along are dropped.
  static std::string read_head(Socket fd);
  // Reads a request head and as many body bytes as its Content-Length states.
  static std::string read_request(Socket fd);
  // Whether all of `bytes` went out before the connection failed.
  static bool send_all(Socket fd, const std::string& bytes);
  // Closes with a reset (RST) instead of an orderly close.
  static void reset(Socket fd);

 private:
  void run();

  Handler _handler;
  Socket _listener = tcp::NO_SOCKET;
  int _port = 0;
  std::atomic<int> _connections{0};
  std::mutex _mutex;
  std::condition_variable _stopped;
  bool _stopping = false;
  std::thread _thread;
};

// A listener on 127.0.0.1 whose accept queue is full: further connection
// attempts get no answer to their SYN, so connecting times out.
class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;
  int port() const { return _port; }

 private:
  tcp::Socket _listener = tcp::NO_SOCKET;
  int _port = 0;
  std::vector<tcp::Socket> _fillers;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
int unused_port();

// Writes a self-signed certificate for "localhost" and 127.0.0.1 (usable as its
// own CA) and its private key as PEM files.
void write_self_signed_certificate(const std::filesystem::path& cert, const std::filesystem::path& key);

}  // namespace marrowfen::testing
