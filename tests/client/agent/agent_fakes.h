#pragma once
// Loopback stand-ins for the agent's surroundings: a scripted service, a printer
// print service and a printer discovery responder. The clock, the HTTP server
// and the log capture come from tests/support.

#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client/marrowfen_client.h"
#include "config/config_store.h"
#include "discovery/printer_discovery.h"
#include "marrowfen/version.h"
#include "platform/digest/sha256.h"
#include "platform/json/json.h"
#include "platform/log/logging.h"
#include "platform/udp/udp_socket.h"
#include "platform/vault/memory_vault.h"
#include "support/loopback_server.h"
#include "support/test_support.h"
#include "support/vault_support.h"
#include "support/virtual_clock.h"

namespace marrowfen::testing {

using digest::sha256_hex;

struct Call {
  std::string method;
  std::string path;
  std::string body;
  double at = 0;   // virtual time when the call came, when a clock is attached
};

// The service's agent API. Each route answers through a replaceable handler;
// by default everything succeeds and `jobs/next` answers 204, or hands out the
// queued jobs one by one.
class FakeService {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit FakeService(std::shared_ptr<VirtualClock> clock = nullptr) : _clock(std::move(clock)) {}

  void on(const std::string& route, Handler handler) {
    std::lock_guard lock(_mutex);
    _handlers[route] = std::move(handler);
  }
  void queue_job(Json job) { std::lock_guard lock(_mutex); _jobs.push_back(std::move(job)); }
  void put_file(const std::string& name, std::string bytes) { std::lock_guard lock(_mutex); _files[name] = std::move(bytes); }
  std::string file_url(const std::string& name) const { return url() + "/files/" + name; }

  std::vector<Call> calls() const { std::lock_guard lock(_mutex); return _calls; }
  std::vector<Call> calls_to(const std::string& path_part) const {
    std::vector<Call> found;
    for (auto& call : calls()) {
      if (call.path.find(path_part) != std::string::npos) found.push_back(call);
    }
    return found;
  }
  // The status calls as (path id, status, detail).
  std::vector<std::vector<std::string>> statuses() const {
    std::vector<std::vector<std::string>> found;
    for (auto& call : calls_to("/status")) {
      Json body = Json::parse(call.body);
      auto id = call.path.substr(std::string("/api/v1/agents/jobs/").size());
      id = id.substr(0, id.find('/'));
      found.push_back({id, body["status"].get<std::string>(), body["detail"].get<std::string>()});
    }
    return found;
  }

  std::string url() const { return _server.url(); }

  // An enrolled agent configuration for this service, its token in a memory vault.
  config::AgentConfig enrol(const std::string& token = "agent-token") const {
    config::AgentConfig config{url(), "agent-7", "Main Warehouse", "wh-1", "ops@example.com", "admin"};
    config.save(token);
    return config;
  }

 private:
  void _add_routes(httplib::Server& server) {
    auto route = [this](const std::string& name) {
      return [this, name](const httplib::Request& req, httplib::Response& res) {
        Handler handler;
        {
          std::lock_guard lock(_mutex);
          _calls.push_back({req.method, req.path, req.body, _clock ? _clock->now() : 0});
          handler = _handlers.count(name) ? _handlers[name] : Handler{};
        }
        if (handler) return handler(req, res);
        _default(name, req, res);
      };
    };
    server.Post("/api/v1/agents/heartbeat", route("heartbeat"));
    server.Put("/api/v1/agents/printers", route("printers"));
    server.Get("/api/v1/agents/jobs/next", route("next"));
    server.Post(R"(/api/v1/agents/jobs/([^/]+)/status)", route("status"));
    server.Get(R"(/files/(.+))", route("file"));
  }

  void _default(const std::string& name, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(_mutex);
    if (name == "next") {
      if (_jobs.empty()) {
        res.status = 204;
        return;
      }
      res.set_content(_jobs.front().dump(), "application/json");
      _jobs.erase(_jobs.begin());
    } else if (name == "file") {
      auto found = _files.find(req.matches[1]);
      if (found == _files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(found->second, "application/pdf");
    } else {
      res.set_content("{}", "application/json");
    }
  }

  std::shared_ptr<VirtualClock> _clock;
  mutable std::mutex _mutex;
  std::vector<Call> _calls;
  std::map<std::string, Handler> _handlers;
  std::vector<Json> _jobs;
  std::map<std::string, std::string> _files;
  LoopbackServer _server{[this](httplib::Server& server) { _add_routes(server); }};  // last: its thread ends first
};

// A printer's HTTP print service.
class FakePrinter {
 public:
  struct Submission {
    std::string target;           // path and query as sent
    std::map<std::string, std::string> headers;
    std::string field_name, file_name, content_type, content;
    size_t parts = 0;
  };

  FakePrinter() = default;
  void answer_with(std::function<void(httplib::Response&)> answer) { std::lock_guard lock(_mutex); _answer = std::move(answer); }
  std::vector<Submission> submissions() const { std::lock_guard lock(_mutex); return _submissions; }
  std::string endpoint() const { return _server.url(); }

 private:
  void _add_routes(httplib::Server& server) {
    server.Post("/print", [this](const httplib::Request& req, httplib::Response& res) {
      Submission submission;
      submission.target = req.target;
      for (auto& [k, v] : req.headers) submission.headers[k] = v;
      submission.parts = req.files.size();
      if (req.has_file("file")) {
        auto file = req.get_file_value("file");
        submission.field_name = file.name;
        submission.file_name = file.filename;
        submission.content_type = file.content_type;
        submission.content = file.content;
      }
      std::function<void(httplib::Response&)> answer;
      {
        std::lock_guard lock(_mutex);
        _submissions.push_back(std::move(submission));
        answer = _answer;
      }
      if (answer) return answer(res);
      res.set_content("{\"ok\": true}", "application/json");
    });
  }

  mutable std::mutex _mutex;
  std::vector<Submission> _submissions;
  std::function<void(httplib::Response&)> _answer;
  LoopbackServer _server{[this](httplib::Server& server) { _add_routes(server); }};  // last: its thread ends first
};

// Answers discovery requests sent to 127.0.0.1 with a configurable answer.
class DiscoveryResponder {
 public:
  DiscoveryResponder() : _state(std::make_shared<State>()) {
    _state->socket.bind("127.0.0.1", 0);
    _state->socket.set_receive_timeout(0.1);
    port = _state->socket.local_port();
    _thread = std::thread([state = _state] { state->serve(); });
  }
  ~DiscoveryResponder() {
    _state->stop = true;
    _thread.join();
  }
  // The answer datagram to send, or an empty text for silence.
  void set_answer(std::string answer) { std::lock_guard lock(_state->mutex); _state->answer = std::move(answer); }

  // Discovery settings that send requests here and listen on loopback.
  discovery::DiscoveryNetwork network() const {
    discovery::DiscoveryNetwork network;
    network.broadcast_address = "127.0.0.1";
    network.discovery_port = port;
    network.probe_port = 0;
    network.listen_address = "127.0.0.1";
    network.broadcast_period = 0.05;
    // The listener notices a stop within this, so each run ends in milliseconds.
    network.receive_timeout = 0.05;
    return network;
  }

  int port = 0;

 private:
  struct State {
    udp::UdpSocket socket;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::string answer;
    void serve() {
      while (!stop) {
        std::optional<udp::Datagram> request;
        try {
          request = socket.receive();
        } catch (const std::system_error&) {
        }
        if (!request) continue;
        std::string answer;
        { std::lock_guard lock(mutex); answer = this->answer; }
        if (answer.empty()) continue;
        try {
          const int reply_port = Json::parse(request->data)["response_port"].get<int>();
          socket.send_to(answer, request->source_address, reply_port);
        } catch (...) {
        }
      }
    }
  };
  std::shared_ptr<State> _state;
  std::thread _thread;
};

// The records of the agent's own logger (not its discovery child), kept in memory.
class AgentLogCapture : public log::Handler {
 public:
  struct Line {
    int level;
    std::string name;
    std::string message;
    std::string exc_text;
  };
  std::vector<Line> lines() const { std::lock_guard lock(_mutex); return _lines; }
  std::vector<std::string> messages(int level = -1) const {
    std::vector<std::string> found;
    for (auto& line : lines()) {
      if (level < 0 || line.level == level) found.push_back(line.message);
    }
    return found;
  }
  bool has(const std::string& message, int level = -1) const {
    for (auto& line : lines()) {
      if (line.message == message && (level < 0 || line.level == level)) return true;
    }
    return false;
  }
  bool has_prefix(const std::string& prefix, int level = -1) const {
    for (auto& line : lines()) {
      if (line.message.rfind(prefix, 0) == 0 && (level < 0 || line.level == level)) return true;
    }
    return false;
  }

 protected:
  void emit(const log::LogRecord& record) override {
    if (record.name != log::LOGGER_NAME) return;
    std::lock_guard lock(_mutex);
    _lines.push_back({record.level, record.name, record.message(), record.exc_text.value_or("")});
  }

 private:
  mutable std::mutex _mutex;
  std::vector<Line> _lines;
};

// Captures the agent's logger at DEBUG for one scope, with the configuration in a
// temporary directory and tokens in a memory vault.
class AgentScope {
 public:
  AgentScope()
      : config_env("MARROWFEN_CONNECT_CONFIG_DIR", dir.path().string()),
        capture(std::make_shared<AgentLogCapture>()) {
    auto& logger = log::get_logger(log::LOGGER_NAME);
    logger.set_level(log::DEBUG);
    logger.add_handler(capture);
  }
  ~AgentScope() {
    auto& logger = log::get_logger(log::LOGGER_NAME);
    logger.remove_handler(capture);
    logger.set_level(log::NOTSET);
  }

  TempDir dir;
  ScopedEnv config_env;
  ScopedMemoryVault vault;
  std::shared_ptr<AgentLogCapture> capture;
};

}  // namespace marrowfen::testing
