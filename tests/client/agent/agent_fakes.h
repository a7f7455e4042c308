#pragma once
// Loopback stand-ins for the agent's surroundings: a scripted service and a
// printer print service. The clock, the HTTP server, the discovery responder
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
#include "support/discovery_responder.h"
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

  std::vector<Call> calls() const {
    std::vector<Call> found;
    for (auto& request : _server.requests()) found.push_back({request.method, request.path, request.body, request.at});
    return found;
  }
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
        _server.record(req, _clock ? _clock->now() : 0);
        Handler handler;
        {
          std::lock_guard lock(_mutex);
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
  std::map<std::string, Handler> _handlers;
  std::vector<Json> _jobs;
  std::map<std::string, std::string> _files;
  // Last: its thread ends first. Each call is recorded as it comes, before a handler holds it.
  LoopbackServer _server{[this](httplib::Server& server) { _add_routes(server); }, LoopbackServer::Recording::ByRoutes};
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
  std::vector<Submission> submissions() const {
    std::vector<Submission> found;
    for (auto& request : _server.requests()) {
      Submission submission;
      submission.target = request.target;
      for (auto& [k, v] : request.headers) submission.headers[k] = v;
      submission.parts = request.files.size();
      if (auto file = request.files.find("file"); file != request.files.end()) {
        submission.field_name = file->second.name;
        submission.file_name = file->second.filename;
        submission.content_type = file->second.content_type;
        submission.content = file->second.content;
      }
      found.push_back(std::move(submission));
    }
    return found;
  }
  std::string endpoint() const { return _server.url(); }

 private:
  void _add_routes(httplib::Server& server) {
    server.Post("/print", [this](const httplib::Request& req, httplib::Response& res) {
      _server.record(req);
      std::function<void(httplib::Response&)> answer;
      {
        std::lock_guard lock(_mutex);
        answer = _answer;
      }
      if (answer) return answer(res);
      res.set_content("{\"ok\": true}", "application/json");
    });
  }

  mutable std::mutex _mutex;
  std::function<void(httplib::Response&)> _answer;
  // Last: its thread ends first. Each submission is recorded as it comes, before its answer.
  LoopbackServer _server{[this](httplib::Server& server) { _add_routes(server); }, LoopbackServer::Recording::ByRoutes};
};

// Captures the agent's logger at DEBUG for one scope, with the configuration
// and the user's state directory (the job journals) in a temporary directory
// and tokens in a memory vault.
class AgentScope {
 public:
  AgentScope()
      : config_env("MARROWFEN_CONNECT_CONFIG_DIR", dir.path().string()),
        state_env("XDG_STATE_HOME", (dir / "state").string()),
        local_env("LOCALAPPDATA", (dir / "state").string()) {}

  // Where the agents' job journals go.
  std::filesystem::path journal_dir() const { return config::state_dir(); }

  TempDir dir;
  ScopedEnv config_env;
  ScopedEnv state_env, local_env;
  ScopedMemoryVault vault;
  // The agent's own logger (not its discovery child).
  LogCapture capture{log::LOGGER_NAME, log::DEBUG, LogCapture::Records::OwnOnly};
};

}  // namespace marrowfen::testing
