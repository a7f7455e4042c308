#pragma once
// A small stand-in for the Marrowfen service on loopback: the agent API
// (sign-in, pairing, heartbeat, printer list, job long poll, job download, job
// status, logout) plus an operator API under /admin/ that enqueues jobs, shows
// what the agents reported and switches faults on and off at run time.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace marrowfen::sim {

using SimJson = nlohmann::ordered_json;

struct Warehouse {
  SimJson id;          // number or text, sent back as given
  std::string name;
  std::string role;    // the account's role in this warehouse
};

struct Account {
  std::string email;     // compared with the lower-cased address the agent sends
  std::string password;  // compared exactly
  std::vector<Warehouse> warehouses;
};

struct PairingCode {
  std::string code;
  SimJson warehouse_id;
  std::string warehouse;
};

struct SimOptions {
  std::string host = "127.0.0.1";
  int port = 8700;              // 0: any free port
  double hold_seconds = 25.0;   // how long jobs/next waits before answering 204
  // A job handed out (or reported `printing`) that has no final status this
  // many seconds after its last delivery or status goes out again, as a
  // queue's visibility time-out would; 0: never.
  double redeliver_after = 0;
  std::vector<Account> accounts;
  std::vector<PairingCode> pairing_codes;
  bool log_requests = true;     // one line per request on standard output
};

// The built-in demo data: demo@marrowfen.example (one warehouse),
// multi@marrowfen.example (two warehouses), both with password "marrowfen-demo",
// and the pairing code "DEMO-PAIR".
SimOptions demo_options();

// Reads {"accounts": [...], "pairing_codes": [...]} (see the README) into options.
void load_accounts_file(const std::string& path, SimOptions& options);

class ServiceSim {
 public:
  explicit ServiceSim(SimOptions options);
  ~ServiceSim();
  ServiceSim(const ServiceSim&) = delete;
  ServiceSim& operator=(const ServiceSim&) = delete;

  // Binds and serves on a background thread; returns the bound port. Throws
  // std::runtime_error when the address cannot be bound.
  int start();
  // Stops serving and joins the serving thread.
  void stop();
  // Blocks until stop() is called (from another thread or a signal watcher).
  void wait();
  int port() const { return _port; }
  std::string url() const;

  // Operator actions, also reachable over /admin/.
  SimJson enqueue_job(const std::string& pdf, const SimJson& params);
  SimJson jobs() const;
  // Enrolled agents (with their tokens) and the agent-API request log, as the
  // operator API shows them.
  SimJson agents() const;
  SimJson requests() const;
  // How many job long polls are waiting for a job right now.
  int waiting_polls() const;

 private:
  struct Agent {
    SimJson agent_id;
    std::string token;
    SimJson warehouse_id;
    std::string warehouse;
    std::string name;
    std::string email;
    std::string via;  // "login" or "pair"
    bool revoked = false;
  };
  struct Job {
    std::int64_t id = 0;
    std::string warehouse_key;
    std::string pdf;
    SimJson fields;           // filename, copies, page_range, printer, sha256
    std::string state = "queued";
    int deliveries = 0;
    double changed = 0;       // its last delivery or status
    SimJson statuses = SimJson::array();
    double created = 0;
  };
  struct Fault {
    std::string kind;         // "status", "not_json", "slow_head"
    int status = 503;
    double delay = 0;
    std::optional<int> remaining;
    std::string path = "/api/";
    std::string method;
    std::string retry_after;
  };

  // A route of the service: its method, its path pattern and its handler.
  using Handler = void (ServiceSim::*)(const httplib::Request& request, httplib::Response& response);
  struct Route {
    const char* method;
    const char* pattern;
    Handler handler;
  };

  std::unique_ptr<httplib::Server> _make_server();
  void _serve_loop(std::unique_ptr<httplib::Server> server);
  void _hooks(httplib::Server& server);
  void _routes(httplib::Server& server);
  // The handlers, one per route (the agent API, then the operator API).
  void _login(const httplib::Request& request, httplib::Response& response);
  void _pair(const httplib::Request& request, httplib::Response& response);
  void _heartbeat(const httplib::Request& request, httplib::Response& response);
  void _report_printers(const httplib::Request& request, httplib::Response& response);
  void _logout(const httplib::Request& request, httplib::Response& response);
  void _next_job(const httplib::Request& request, httplib::Response& response);
  void _job_status(const httplib::Request& request, httplib::Response& response);
  void _job_file(const httplib::Request& request, httplib::Response& response);
  void _admin_enqueue(const httplib::Request& request, httplib::Response& response);
  void _admin_jobs(const httplib::Request& request, httplib::Response& response);
  void _admin_job(const httplib::Request& request, httplib::Response& response);
  void _admin_printers(const httplib::Request& request, httplib::Response& response);
  void _admin_heartbeats(const httplib::Request& request, httplib::Response& response);
  void _admin_agents(const httplib::Request& request, httplib::Response& response);
  void _admin_requests(const httplib::Request& request, httplib::Response& response);
  void _admin_faults(const httplib::Request& request, httplib::Response& response);
  void _admin_add_fault(const httplib::Request& request, httplib::Response& response);
  void _admin_clear_faults(const httplib::Request& request, httplib::Response& response);
  void _admin_hold(const httplib::Request& request, httplib::Response& response);
  void _admin_requeue(const httplib::Request& request, httplib::Response& response);
  void _admin_redeliver(const httplib::Request& request, httplib::Response& response);
  void _admin_add_pairing_code(const httplib::Request& request, httplib::Response& response);
  void _admin_add_account(const httplib::Request& request, httplib::Response& response);
  void _admin_reset(const httplib::Request& request, httplib::Response& response);
  bool _apply_fault(const httplib::Request& request, httplib::Response& response);
  Agent* _agent_for(const httplib::Request& request, httplib::Response& response);
  void _record(const httplib::Request& request, const httplib::Response& response);
  SimJson _job_view(const Job& job, const std::string& base) const;
  // Whether `job` goes out at a `jobs/next` at wall time `now`; when it will
  // (by redelivery) later, `later` becomes the earliest such time.
  bool _due(const Job& job, double now, double& later) const;
  void _refuse(double seconds);

  SimOptions _options;
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  std::uint64_t _epoch = 0;         // bumped to end long polls early
  int _waiting_polls = 0;
  bool _stopping = false;
  bool _serving = false;
  double _refuse_until = 0;
  int _port = 0;
  std::int64_t _next_agent_id = 1;
  std::int64_t _next_job_id = 1;
  std::deque<Agent> _agents;  // never erased: pointers stay valid
  std::deque<Job> _jobs;
  std::vector<Fault> _faults;
  SimJson _heartbeats = SimJson::array();
  SimJson _printer_reports = SimJson::array();
  SimJson _requests = SimJson::array();
  httplib::Server* _server = nullptr;  // the current listener, guarded by _mutex
  std::thread _thread;
};

}  // namespace marrowfen::sim
