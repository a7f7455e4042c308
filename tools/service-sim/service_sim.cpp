/*
 * Plays the print job service over HTTP: agents log in or pair for a token, hold a long poll until
 * a job is due, fetch its PDF and post statuses, while the /admin/ routes queue jobs, inject
 * faults and read back what happened. One thread runs the listener and replaces it after a
 * simulated outage; httplib's workers run the handlers. The shared state is guarded by _mutex.
 * Changes are announced through _changed, and raising _epoch makes requests that are being held
 * give up early. start() must come first, and stop() ends the listener and joins its thread.
 */
#include "service_sim.h"

#include <httplib.h>
#include <openssl/rand.h>

#include "platform/digest/sha256.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace marrowfen::sim {
namespace {

using digest::sha256_hex;

using Clock = std::chrono::steady_clock;

// Seconds since the epoch, for times that are logged or compared with a job's last change.
// Deadlines within a single request use the steady Clock instead, which doesn't jump when the
// system time is set.
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Gives strings without quotes, null as "" and other values as their JSON text. Ids can thus be
// compared whatever their type, 2 being equal to "2", and a missing member reads the same as an
// empty one.
std::string text_of(const SimJson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

// 24 random bytes become 48 hex digits after the prefix. If no random bytes can be had it throws,
// so no agent is created with a predictable token.
std::string new_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  static const char* hex = "0123456789abcdef";
  std::string out = "mfsim_";
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

void send_json(httplib::Response& response, int status, const SimJson& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

void send_error(httplib::Response& response, int status, const std::string& message) {
  send_json(response, status, SimJson{{"error", message}});
}

// A request's JSON object body, or null (after answering 400) when it is not one.
std::optional<SimJson> json_body(const httplib::Request& request, httplib::Response& response) {
  SimJson body = SimJson::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    send_error(response, 400, "Request body is not a JSON object.");
    return std::nullopt;
  }
  return body;
}

// Admin parameters come from the query string or, for POST with a JSON object
// body, from that body.
SimJson admin_params(const httplib::Request& request) {
  // Both sources end up in one object. Query values are strings, while body members keep their
  // JSON type and replace a query value of the same name.
  SimJson params = SimJson::object();
  for (const auto& [key, value] : request.params) params[key] = value;
  // Only the start is compared, so "application/json; charset=utf-8" counts as well.
  if (!request.body.empty() && request.get_header_value("Content-Type").rfind("application/json", 0) == 0) {
    SimJson body = SimJson::parse(request.body, nullptr, false);
    if (body.is_object()) {
      for (auto& [key, value] : body.items()) params[key] = value;
    }
  }
  return params;
}

// Accepts a JSON number or text that starts with one, so 2.5 and "2.5" are equal. Anything else
// throws, and the handler set in _hooks turns that into a 400 answer with this message.
double number_param(const SimJson& params, const char* key, double fallback) {
  if (!params.contains(key)) return fallback;
  // The contains() test must come first: on a const object, operator[] requires the key to exist.
  const SimJson& value = params[key];
  if (value.is_number()) return value.get<double>();
  try {
    return std::stod(text_of(value));
  } catch (const std::exception&) {
    throw std::invalid_argument(std::string("parameter ") + key + " is not a number");
  }
}

// The fallback is for a missing key only; a member that is present but null gives "".
std::string string_param(const SimJson& params, const char* key, const std::string& fallback = "") {
  return params.contains(key) ? text_of(params[key]) : fallback;
}

// Undoes query encoding: '+' becomes a space and "%2C" a comma. A '%' without two hex digits after
// it is kept as it stands, so "100%" passes through unchanged and std::stoi sees valid digits
// only.
std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The parameters of a request target's query string.
SimJson target_query(const std::string& target) {
  SimJson params = SimJson::object();
  auto question = target.find('?');
  if (question == std::string::npos) return params;
  std::stringstream pairs(target.substr(question + 1));
  for (std::string pair; std::getline(pairs, pair, '&');) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // A name without '=' gets an empty value, and a repeated name keeps its last one. Splitting
    // comes before decoding, so an encoded '&' or '=' stays part of the value.
    params[percent_decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1));
  }
  return params;
}

// What the logs keep of a body: null when empty, the parsed value when it is JSON, otherwise just
// its size, such as {"bytes": 2048}, so that binary data stays out of the JSON log.
SimJson recorded_body(const httplib::Request& request) {
  if (request.body.empty()) return nullptr;
  SimJson body = SimJson::parse(request.body, nullptr, false);
  if (!body.is_discarded()) return body;
  return SimJson{{"bytes", request.body.size()}};
}

}  // namespace

// The two accounts cover both login paths: the first has one warehouse and gets it at once, the
// second has two and must choose.
SimOptions demo_options() {
  SimOptions options;
  Warehouse demo{1, "Demo Warehouse", "admin"};
  Warehouse north{2, "North Dock", "operator"};
  options.accounts.push_back({"demo@marrowfen.example", "marrowfen-demo", {demo}});
  options.accounts.push_back({"multi@marrowfen.example", "marrowfen-demo", {demo, north}});
  options.pairing_codes.push_back({"DEMO-PAIR", 1, "Demo Warehouse"});
  return options;
}

// Appends to options and doesn't clear them. Email, password, a warehouse's id and name, and the
// three pairing members are required, so at() throws without them; the lists themselves and the
// role may be left out. An exception midway leaves the entries already added in place.
void load_accounts_file(const std::string& path, SimOptions& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  SimJson data = SimJson::parse(buffer.str());
  for (const auto& entry : data.value("accounts", SimJson::array())) {
    Account account{entry.at("email").get<std::string>(), entry.at("password").get<std::string>(), {}};
    for (const auto& w : entry.value("warehouses", SimJson::array())) {
      // The id is stored as the JSON value it is, number or string, and is sent back to agents in
      // that form.
      account.warehouses.push_back({w.at("id"), w.at("name").get<std::string>(), w.value("role", "admin")});
    }
    options.accounts.push_back(std::move(account));
  }
  for (const auto& entry : data.value("pairing_codes", SimJson::array())) {
    options.pairing_codes.push_back(
        {entry.at("code").get<std::string>(), entry.at("warehouse_id"), entry.at("warehouse").get<std::string>()});
  }
}

ServiceSim::ServiceSim(SimOptions options) : _options(std::move(options)) {}

// A std::thread that is still joinable when destroyed ends the program, so the thread has to be
// joined here if the owner hasn't called stop().
ServiceSim::~ServiceSim() { stop(); }

std::string ServiceSim::url() const {
  std::string host = _options.host.find(':') != std::string::npos ? "[" + _options.host + "]" : _options.host;
  return "http://" + host + ":" + std::to_string(_port);
}

// Builds a complete, unbound server. The serving loop calls this again after an outage, so a
// setting made anywhere else would be lost with the first server.
std::unique_ptr<httplib::Server> ServiceSim::_make_server() {
  auto server = std::make_unique<httplib::Server>();
  // Long polls hold a worker each; leave room for many of them and the operator.
  server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // An idle kept-alive connection occupies a worker too; after one second without a new request it
  // is closed and the worker is free.
  server->set_keep_alive_timeout(1);
  // An answer goes out in several writes: without this, every answer after the
  // first on a kept-alive connection waits for the client's delayed
  // acknowledgement, about 40 ms. (The compile-time default of Debian's
  // prebuilt library is off whatever this program defines.)
  server->set_tcp_nodelay(true);
  server->set_keep_alive_max_count(1000);
  // PDFs arrive as whole request bodies, so this 64 MiB is also the limit for a queued file.
  server->set_payload_max_length(64 * 1024 * 1024);
  _routes(*server);
  return server;
}

// Binds in the caller's thread, so a port in use is reported as an exception here and the real
// port is known on return. Accepting connections then happens on the new thread.
int ServiceSim::start() {
  auto server = _make_server();
  int port = _options.port;
  if (port == 0) {
    port = server->bind_to_any_port(_options.host);
  } else if (!server->bind_to_port(_options.host, port)) {
    // Brings a failed fixed port into line with bind_to_any_port, which returns -1 on failure, so
    // one test covers both.
    port = -1;
  }
  if (port <= 0) {
    throw std::runtime_error("cannot listen on " + _options.host + ":" + std::to_string(_options.port));
  }
  {
    // Published before the thread exists, so a stop() right after start() already finds _serving
    // true and the server to stop.
    std::lock_guard lock(_mutex);
    _port = port;
    _server = server.get();
    _serving = true;
    _stopping = false;
  }
  // The thread takes ownership of the server; _server is just a borrowed pointer that the loop
  // keeps up to date. The lambda is mutable because the unique_ptr is moved out of it.
  _thread = std::thread([this, s = std::move(server)]() mutable { _serve_loop(std::move(s)); });
  return port;
}

// One pass is one period of listening: serve until told to stop, sit out the refusal time, bind
// the same port again. The lock is handled by hand because listening and binding must run without
// it; the handlers need _mutex themselves.
void ServiceSim::_serve_loop(std::unique_ptr<httplib::Server> server) {
  std::unique_lock lock(_mutex, std::defer_lock);
  while (true) {
    // Blocks until _refuse() or stop() stops this server.
    server->listen_after_bind();
    lock.lock();
    // Cleared under the lock before the server is destroyed, so neither _refuse() nor stop() can
    // call through a dangling pointer.
    _server = nullptr;
    lock.unlock();
    server.reset();
    lock.lock();
    // Without a refusal in force _refuse_until lies in the past and this falls through. The short
    // waits notice both the end of the time and a stop() during the outage.
    while (!_stopping && wall_seconds() < _refuse_until) {
      _changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (_stopping) break;
    lock.unlock();
    server = _make_server();
    bool bound = false;
    // The port may not be free at once, so binding is tried up to 200 times, 25 ms apart, which
    // adds up to about 5 seconds.
    for (int attempt = 0; attempt < 200 && !bound; ++attempt) {
      bound = server->bind_to_port(_options.host, _port);
      if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    lock.lock();
    if (!bound) std::fprintf(stderr, "marrowfen-service-sim: cannot listen again on port %d\n", _port);
    // A stop() may have come during the binding, when there was no _server for it to stop.
    // Checking under the lock before publishing the new server keeps the loop from listening
    // again.
    if (!bound || _stopping) break;
    _server = server.get();
    lock.unlock();
  }
  // Both breaks leave the loop with the lock held, so this write is guarded. It releases stop()
  // and wait().
  _serving = false;
  _changed.notify_all();
}

// May be called repeatedly: after the join the thread is no longer joinable and the call returns
// at once. It must not run inside a request handler, since the listener waits for its workers to
// finish and this waits for the listener.
void ServiceSim::stop() {
  std::unique_lock lock(_mutex);
  if (!_thread.joinable()) return;
  _stopping = true;
  ++_epoch;
  // Wakes polls and slow answers that are being held. Their workers have to finish before
  // listening ends, so shutdown would otherwise last as long as the longest hold.
  _changed.notify_all();
  // A listener that has not entered its accept loop yet ignores stop(): repeat.
  while (_serving) {
    if (_server) _server->stop();
    _changed.wait_for(lock, std::chrono::milliseconds(20));
  }
  lock.unlock();
  _thread.join();
}

// Blocks until the serving loop has ended, by stop() or because the port couldn't be bound again.
// A simulated outage doesn't end it, as _serving stays true throughout.
void ServiceSim::wait() {
  std::unique_lock lock(_mutex);
  _changed.wait(lock, [this] { return !_serving; });
}

void ServiceSim::_refuse(double seconds) {
  // Called with _mutex held: stop listening now; the serving loop listens again
  // on the same port once the time is up.
  _refuse_until = wall_seconds() + seconds;
  // Held requests must return now, or their workers would keep the old listener from finishing and
  // delay the new one.
  ++_epoch;
  _changed.notify_all();
  // There is no server between two listening periods, hence the test.
  if (_server) _server->stop();
}

// Applies the first fault, in the order added, whose path prefix and method fit the request. True
// means the response is already filled in; false means the request goes on to its normal handler.
bool ServiceSim::_apply_fault(const httplib::Request& request, httplib::Response& response) {
  std::unique_lock lock(_mutex);
  for (auto it = _faults.begin(); it != _faults.end(); ++it) {
    if (request.path.rfind(it->path, 0) != 0) continue;
    if (!it->method.empty() && it->method != request.method) continue;
    // A copy, because the entry may be erased on the next line, and the wait below lets go of the
    // mutex, during which other requests may change the list.
    Fault fault = *it;
    // The countdown is done on the list entry itself. With a count of 2 the first hit leaves 1 and
    // the second reaches 0 and removes it; without a count the fault stays until it is cleared.
    if (fault.remaining && --*it->remaining <= 0) _faults.erase(it);
    if (fault.kind == "slow_head") {
      auto until = Clock::now() + std::chrono::duration<double>(fault.delay);
      // Remembered under the lock, so only a change made after this point cuts the delay short.
      // The mutex is free during the wait and other requests carry on.
      std::uint64_t epoch = _epoch;
      _changed.wait_until(lock, until, [&] { return _epoch != epoch || _stopping; });
      return false;  // then answer normally
    }
    if (fault.kind == "not_json") {
      // Only the body has to be wrong: with status 200 the client sees success but gets HTML where
      // it expects JSON.
      response.status = fault.status;
      response.set_content("<html><body><h1>Bad Gateway</h1></body></html>", "text/html");
    } else {
      send_error(response, fault.status, "Simulated failure.");
    }
    if (!fault.retry_after.empty()) response.set_header("Retry-After", fault.retry_after);
    return true;
  }
  return false;
}

// Finds the unrevoked agent for the bearer token. On failure the 401 answer is already set, so
// callers just return. Call it with _mutex held, since it searches _agents and returns a pointer
// into it.
ServiceSim::Agent* ServiceSim::_agent_for(const httplib::Request& request, httplib::Response& response) {
  std::string header = request.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  if (header.rfind(prefix, 0) == 0) {
    std::string token = header.substr(prefix.size());
    for (auto& agent : _agents) {
      if (agent.token == token && !agent.revoked) return &agent;
    }
  }
  send_error(response, 401, "Agent token is invalid or revoked.");
  return nullptr;
}

// Adds one request to the log that /admin/requests returns. Operator calls are left out, so
// reading the log doesn't lengthen it. A missing header is stored as null, which keeps it distinct
// from one sent empty.
void ServiceSim::_record(const httplib::Request& request, const httplib::Response& response) {
  if (request.path.rfind("/admin/", 0) == 0) return;
  SimJson entry = {
      {"time", wall_seconds()},
      {"method", request.method},
      {"path", request.path},
      {"status", response.status},
      {"user_agent", request.has_header("User-Agent") ? SimJson(request.get_header_value("User-Agent")) : SimJson()},
      {"authorization",
       request.has_header("Authorization") ? SimJson(request.get_header_value("Authorization")) : SimJson()},
      {"content_type",
       request.has_header("Content-Type") ? SimJson(request.get_header_value("Content-Type")) : SimJson()},
      {"body", recorded_body(request)},
  };
  // The entry is built first, so parsing a large body doesn't hold up other requests.
  std::lock_guard lock(_mutex);
  _requests.push_back(std::move(entry));
}

// Builds the job as an agent sees it, in an order that matters: computed values first, then the
// stored fields, which may replace download_url, and last the removals. With omit "sha256,copies"
// both members disappear, and so does omit itself.
SimJson ServiceSim::_job_view(const Job& job, const std::string& base) const {
  SimJson view = SimJson::object();
  view["id"] = job.id;
  view["download_url"] = base + "/api/v1/agents/jobs/" + std::to_string(job.id) + "/file";
  for (auto& [key, value] : job.fields.items()) view[key] = value;
  if (view.contains("omit")) {
    std::string omit = text_of(view["omit"]);
    view.erase("omit");
    std::stringstream names(omit);
    for (std::string name; std::getline(names, name, ',');) view.erase(name);
  }
  return view;
}

// Tells whether a job can be handed out now. If it will be due later, later is lowered to that
// time, with 0 meaning none so far, so a scan over the jobs leaves the earliest one. With a delay
// of 10 and a last change at 100, a call at 104 returns false and sets later to 110; at 110 it
// returns true.
bool ServiceSim::_due(const Job& job, double now, double& later) const {
  if (job.state == "queued") return true;
  // A delay of 0 or less turns redelivery off. States other than delivered and printing count as
  // settled and aren't handed out again.
  if (_options.redeliver_after <= 0 || (job.state != "delivered" && job.state != "printing")) return false;
  const double at = job.changed + _options.redeliver_after;
  if (at <= now) return true;
  if (later == 0 || at < later) later = at;
  return false;
}

// Stores a PDF as a new job and returns its view with warehouse and state added. Missing
// parameters get defaults: warehouse 1, label.pdf, one copy. It takes _mutex itself, so callers
// must not hold it.
SimJson ServiceSim::enqueue_job(const std::string& pdf, const SimJson& params) {
  std::lock_guard lock(_mutex);
  Job job;
  job.id = _next_job_id++;
  job.pdf = pdf;
  job.created = wall_seconds();
  // Kept as text, because _next_job compares it with the text form of the agent's warehouse id.
  job.warehouse_key = string_param(params, "warehouse_id", "1");
  SimJson fields = SimJson::object();
  // A given checksum is taken as it is, even if it doesn't fit the PDF, so a mismatch can be
  // staged on purpose.
  fields["sha256"] = params.contains("sha256") ? text_of(params["sha256"]) : sha256_hex(pdf);
  fields["filename"] = string_param(params, "filename", "label.pdf");
  if (params.contains("copies")) {
    std::string copies = text_of(params["copies"]);
    bool digits = !copies.empty() && copies.find_first_not_of("0123456789") == std::string::npos;
    // "2" becomes the number 2, while "two" stays a string, which lets a job with a malformed
    // member be served.
    fields["copies"] = digits ? SimJson(std::stoll(copies)) : SimJson(copies);
  } else {
    fields["copies"] = 1;
  }
  fields["page_range"] = string_param(params, "page_range");
  // The key decides: without it the printer is null, even if a name was given.
  if (params.contains("printer_key")) {
    fields["printer"] = {{"external_key", string_param(params, "printer_key")},
                         {"name", string_param(params, "printer_name")}};
  } else {
    fields["printer"] = nullptr;
  }
  if (params.contains("download_url")) fields["download_url"] = string_param(params, "download_url");
  if (params.contains("omit")) fields["omit"] = string_param(params, "omit");
  job.fields = std::move(fields);
  _jobs.push_back(std::move(job));
  // Wakes the held polls, which then rescan the list; one for this warehouse can answer at once.
  _changed.notify_all();
  SimJson view = _job_view(_jobs.back(), url());
  view["warehouse_id"] = _jobs.back().warehouse_key;
  view["state"] = _jobs.back().state;
  return view;
}

// Returns a copy of the jobs with the bookkeeping that agents don't get, such as deliveries and
// the status history. Being a copy, it can be read after the lock is gone.
SimJson ServiceSim::jobs() const {
  std::lock_guard lock(_mutex);
  SimJson list = SimJson::array();
  for (const auto& job : _jobs) {
    SimJson view = _job_view(job, url());
    view["warehouse_id"] = job.warehouse_key;
    view["state"] = job.state;
    view["deliveries"] = job.deliveries;
    view["statuses"] = job.statuses;
    int finals = 0;
    for (const auto& status : job.statuses) {
      const std::string word = text_of(status["status"]);
      // The comparison adds 0 or 1. The history printing, succeeded gives 1; a total above 1 shows
      // that an outcome was reported more than once.
      finals += word == "succeeded" || word == "failed" || word == "unknown";
    }
    view["final_statuses"] = finals;
    view["size"] = job.pdf.size();
    list.push_back(std::move(view));
  }
  return list;
}

SimJson ServiceSim::agents() const {
  std::lock_guard lock(_mutex);
  SimJson list = SimJson::array();
  for (const auto& agent : _agents) {
    list.push_back({{"agent_id", agent.agent_id},
                    {"warehouse_id", agent.warehouse_id},
                    {"warehouse", agent.warehouse},
                    {"name", agent.name},
                    {"email", agent.email},
                    {"via", agent.via},
                    {"token", agent.token},
                    {"revoked", agent.revoked}});
  }
  return list;
}

SimJson ServiceSim::requests() const {
  std::lock_guard lock(_mutex);
  return _requests;
}

// Counts polls that are inside their wait. As _next_job changes the count under the same lock, a
// job queued after seeing 1 here reaches a poll that is already listening, unless that poll ends
// first.
int ServiceSim::waiting_polls() const {
  std::lock_guard lock(_mutex);
  return _waiting_polls;
}

// What every request goes through: faults, the request log, the console line
// and failures of a handler.
void ServiceSim::_hooks(httplib::Server& server) {
  // Requests are recorded before their answer goes out, so whoever got the
  // answer finds the request in the log.
  server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    // Operator calls are exempt from faults, so a fault with a broad path can't block the call
    // that clears it. A slow_head fault also ends up here, after its delay, and is then routed
    // normally.
    if (request.path.rfind("/admin/", 0) == 0 || !_apply_fault(request, response)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    _record(request, response);
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_post_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    _record(request, response);
  });
  server.set_logger([this](const httplib::Request& request, const httplib::Response& response) {
    // Runs once the answer has been written; the flush makes each line visible at once when the
    // output is piped.
    if (_options.log_requests && request.path.rfind("/admin/", 0) != 0) {
      std::printf("%s %s %d\n", request.method.c_str(), request.path.c_str(), response.status);
      std::fflush(stdout);
    }
  });
  // Turns an exception from a handler into a JSON error, so a bad number in an operator call is
  // answered with status 400 and the text from number_param.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
    std::string message = "internal error";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    send_error(response, 400, message);
  });
}

// One handler per route, in the order the server tries them.
void ServiceSim::_routes(httplib::Server& server) {
  _hooks(server);
  // Patterns with parentheses are regular expressions whose group arrives as request.matches[1].
  // The status route takes any segment as id, so a non-numeric one reaches the handler and gets
  // its 404 answer, while the routes with \d+ don't match it at all.
  const Route routes[] = {
      // The agent API.
      {"POST", "/api/v1/agents/login", &ServiceSim::_login},
      {"POST", "/api/v1/agents/pair", &ServiceSim::_pair},
      {"POST", "/api/v1/agents/heartbeat", &ServiceSim::_heartbeat},
      {"PUT", "/api/v1/agents/printers", &ServiceSim::_report_printers},
      {"POST", "/api/v1/agents/logout", &ServiceSim::_logout},
      {"GET", "/api/v1/agents/jobs/next", &ServiceSim::_next_job},
      {"POST", R"(/api/v1/agents/jobs/([^/]+)/status)", &ServiceSim::_job_status},
      {"GET", R"(/api/v1/agents/jobs/(\d+)/file)", &ServiceSim::_job_file},
      // The operator API.
      {"POST", "/admin/jobs", &ServiceSim::_admin_enqueue},
      {"GET", "/admin/jobs", &ServiceSim::_admin_jobs},
      {"GET", R"(/admin/jobs/(\d+))", &ServiceSim::_admin_job},
      {"POST", R"(/admin/jobs/(\d+)/requeue)", &ServiceSim::_admin_requeue},
      {"POST", "/admin/redeliver", &ServiceSim::_admin_redeliver},
      {"GET", "/admin/printers", &ServiceSim::_admin_printers},
      {"GET", "/admin/heartbeats", &ServiceSim::_admin_heartbeats},
      {"GET", "/admin/agents", &ServiceSim::_admin_agents},
      {"GET", "/admin/requests", &ServiceSim::_admin_requests},
      {"GET", "/admin/faults", &ServiceSim::_admin_faults},
      {"POST", "/admin/faults", &ServiceSim::_admin_add_fault},
      {"DELETE", "/admin/faults", &ServiceSim::_admin_clear_faults},
      {"POST", "/admin/hold", &ServiceSim::_admin_hold},
      {"POST", "/admin/pairing-codes", &ServiceSim::_admin_add_pairing_code},
      {"POST", "/admin/accounts", &ServiceSim::_admin_add_account},
      {"POST", "/admin/reset", &ServiceSim::_admin_reset},
  };
  for (const Route& route : routes) {
    // The member pointer is captured by value because the routes array ends with this function,
    // while the handlers live as long as the server.
    const auto handler = [this, member = route.handler](const httplib::Request& request, httplib::Response& response) {
      (this->*member)(request, response);
    };
    const std::string method = route.method;
    if (method == "GET") {
      server.Get(route.pattern, handler);
    } else if (method == "POST") {
      server.Post(route.pattern, handler);
    } else if (method == "PUT") {
      server.Put(route.pattern, handler);
    } else {
      // Whatever isn't GET, POST or PUT is registered as DELETE, so a route with a further method
      // needs its own branch.
      server.Delete(route.pattern, handler);
    }
  }
}

// Checks the credentials, settles the warehouse and issues a token: 401 for a wrong login, 409
// when a choice is needed, 403 when there is no suitable warehouse. A repeated login adds another
// agent and leaves earlier tokens valid.
void ServiceSim::_login(const httplib::Request& request, httplib::Response& response) {
  auto body = json_body(request, response);
  if (!body) return;
  std::string email = text_of(body->value("email", SimJson()));
  std::string password = text_of(body->value("password", SimJson()));
  std::string wanted = text_of(body->value("warehouse_id", SimJson()));
  std::lock_guard lock(_mutex);
  const Account* account = nullptr;
  for (const auto& candidate : _options.accounts) {
    // The search goes on after a match, so of two accounts with the same email and password the
    // later one counts.
    if (candidate.email == email && candidate.password == password) account = &candidate;
  }
  if (!account) return send_error(response, 401, "Invalid email or password.");
  const Warehouse* warehouse = nullptr;
  if (wanted.empty()) {
    if (account->warehouses.size() > 1) {
      SimJson list = SimJson::array();
      for (const auto& w : account->warehouses) list.push_back({{"id", w.id}, {"name", w.name}, {"role", w.role}});
      // The list gives the client the ids to choose from; it repeats the login with one of them as
      // warehouse_id.
      return send_json(response, 409,
                       {{"error", "Choose a warehouse."}, {"requires_warehouse", true}, {"warehouses", list}});
    }
    if (account->warehouses.empty()) return send_error(response, 403, "This account has no warehouse.");
    warehouse = &account->warehouses.front();
  } else {
    for (const auto& w : account->warehouses) {
      // Compared as text, so a client may send 2 or "2" for the same warehouse.
      if (text_of(w.id) == wanted) warehouse = &w;
    }
    if (!warehouse) return send_error(response, 403, "This account does not belong to that warehouse.");
  }
  Agent agent{_next_agent_id++, new_token(), warehouse->id, warehouse->name,
              text_of(body->value("name", SimJson())), account->email, "login"};
  _agents.push_back(agent);
  send_json(response, 200,
            {{"token", agent.token},
             {"agent_id", agent.agent_id},
             {"warehouse", warehouse->name},
             {"warehouse_id", warehouse->id},
             {"email", account->email},
             {"role", warehouse->role}});
}

// Exchanges a pairing code for a token. The code isn't used up, so several agents can pair with
// it, and the first entry with that code decides the warehouse. Such agents have no email.
void ServiceSim::_pair(const httplib::Request& request, httplib::Response& response) {
  auto body = json_body(request, response);
  if (!body) return;
  std::string code = text_of(body->value("code", SimJson()));
  std::lock_guard lock(_mutex);
  for (const auto& pairing : _options.pairing_codes) {
    if (pairing.code != code) continue;
    Agent agent{_next_agent_id++, new_token(), pairing.warehouse_id, pairing.warehouse,
                text_of(body->value("name", SimJson())), "", "pair"};
    _agents.push_back(agent);
    return send_json(response, 200,
                     {{"agent_id", agent.agent_id},
                      {"warehouse", agent.warehouse},
                      {"warehouse_id", agent.warehouse_id},
                      {"token", agent.token}});
  }
  send_error(response, 404, "Unknown pairing code.");
}

void ServiceSim::_heartbeat(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(_mutex);
  Agent* agent = _agent_for(request, response);
  if (!agent) return;
  // The body is optional and isn't checked: an empty one is logged as null, and one that isn't
  // JSON as its size.
  SimJson body = recorded_body(request);
  _heartbeats.push_back({{"time", wall_seconds()},
                         {"agent_id", agent->agent_id},
                         {"body", body},
                         {"user_agent", request.get_header_value("User-Agent")}});
  send_json(response, 200, {{"ok", true}});
}

void ServiceSim::_report_printers(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(_mutex);
  Agent* agent = _agent_for(request, response);
  if (!agent) return;
  SimJson body = SimJson::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("printers") || !body["printers"].is_array()) {
    return send_error(response, 400, "Expected an object with a printers array.");
  }
  // Reports are collected, not merged; _admin_printers treats the last one as the current state.
  // An empty array is a valid report of no printers.
  _printer_reports.push_back({{"time", wall_seconds()}, {"agent_id", agent->agent_id}, {"printers", body["printers"]}});
  send_json(response, 200, {{"ok", true}, {"count", body["printers"].size()}});
}

void ServiceSim::_logout(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(_mutex);
  Agent* agent = _agent_for(request, response);
  if (!agent) return;
  // The agent stays in the list, so /admin/agents still shows it, but its token gets 401 from now
  // on.
  agent->revoked = true;
  // Ends the polls that are being held, including the one this agent may have open. Other agents'
  // polls are answered with 204 too and simply have to ask again.
  ++_epoch;
  _changed.notify_all();
  send_json(response, 200, {{"ok", true}});
}

// The long poll: hands out the first due job of the agent's warehouse, or waits until one appears,
// the hold time runs out or something cancels the wait. The list is scanned before the end
// conditions are tested, so even a hold of 0 seconds delivers a job that is ready.
void ServiceSim::_next_job(const httplib::Request& request, httplib::Response& response) {
  std::unique_lock lock(_mutex);
  Agent* agent = _agent_for(request, response);
  if (!agent) return;
  // The download link uses the host the client itself asked for, which is known to reach this
  // service, unlike a listening address such as 0.0.0.0.
  std::string base = "http://" + request.get_header_value("Host");
  std::string warehouse_key = text_of(agent->warehouse_id);
  auto deadline = Clock::now() + std::chrono::duration<double>(_options.hold_seconds);
  std::uint64_t epoch = _epoch;
  while (true) {
    const double now = wall_seconds();
    double later = 0;
    for (auto& job : _jobs) {
      // The warehouse is tested first, so another warehouse's job can't set later and wake this
      // poll for nothing.
      if (job.warehouse_key == warehouse_key && _due(job, now, later)) {
        // Marked while the lock is held, so two polls can't get the same delivery. The time of the
        // change starts the redelivery delay.
        job.state = "delivered";
        job.changed = now;
        ++job.deliveries;
        return send_json(response, 200, _job_view(job, base));
      }
    }
    if (_epoch != epoch || _stopping || agent->revoked || Clock::now() >= deadline) break;
    // Counted while waiting: the lock is let go only inside the wait, so a job
    // queued by whoever saw the count wakes this poll.
    ++_waiting_polls;
    auto until = deadline;
    // later is wall-clock time, so its distance from now is added to the steady clock: with later
    // 110 and now 104 the poll wakes in 6 seconds, or at its deadline if that comes first.
    if (later > 0) until = std::min(until, Clock::now() + std::chrono::duration<double>(later - now));
    // A wake-up promises nothing; the loop scans the list again, so spurious ones and news for
    // other warehouses do no harm.
    _changed.wait_until(lock, until);
    --_waiting_polls;
  }
  response.status = 204;
}

// Adds the reported status to the job's history and makes it the job's state. A job of another
// warehouse is answered like one that doesn't exist, with 404.
void ServiceSim::_job_status(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(_mutex);
  Agent* agent = _agent_for(request, response);
  if (!agent) return;
  SimJson body = SimJson::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return send_error(response, 400, "Request body is not a JSON object.");
  std::string id = request.matches[1];
  for (auto& job : _jobs) {
    if (std::to_string(job.id) != id || job.warehouse_key != text_of(agent->warehouse_id)) continue;
    std::string status = text_of(body.value("status", SimJson()));
    job.statuses.push_back({{"status", status},
                            {"detail", body.value("detail", SimJson())},
                            {"agent_id", agent->agent_id},
                            {"time", wall_seconds()}});
    // The word is stored as sent. "printing" keeps the job open for redelivery and restarts the
    // delay through the changed time, while "succeeded" or "failed" settles it.
    job.state = status;
    job.changed = wall_seconds();
    _changed.notify_all();
    return send_json(response, 200, {{"ok", true}});
  }
  send_error(response, 404, "Unknown job.");
}

// Sends the PDF of a job in the agent's warehouse, whatever its state, and changes nothing, so a
// download can be repeated.
void ServiceSim::_job_file(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(_mutex);
  Agent* agent = _agent_for(request, response);
  if (!agent) return;
  std::string id = request.matches[1];
  for (const auto& job : _jobs) {
    if (std::to_string(job.id) != id || job.warehouse_key != text_of(agent->warehouse_id)) continue;
    response.status = 200;
    response.set_content(job.pdf, "application/pdf");
    return;
  }
  send_error(response, 404, "Unknown job.");
}

void ServiceSim::_admin_enqueue(const httplib::Request& request, httplib::Response& response) {
  // The body is the PDF whatever its content type says, so only the query
  // string of the target counts (never a form-encoded reading of the bytes).
  send_json(response, 201, enqueue_job(request.body, target_query(request.target)));
}

void ServiceSim::_admin_jobs(const httplib::Request& request, httplib::Response& response) {
  // No lock here, because jobs() takes _mutex itself; the same goes for agents() and requests() in
  // the handlers below.
  send_json(response, 200, jobs());
}

void ServiceSim::_admin_job(const httplib::Request& request, httplib::Response& response) {
  for (const auto& job : jobs()) {
    // Ids are compared as text, so an overlong number in the path is merely unknown and can't
    // overflow a conversion.
    if (std::to_string(job["id"].get<std::int64_t>()) == std::string(request.matches[1])) {
      return send_json(response, 200, job);
    }
  }
  send_error(response, 404, "Unknown job.");
}

void ServiceSim::_admin_printers(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(_mutex);
  // The latest report supplies the top-level members. Before the first one, printers is an empty
  // array and agent_id and time are null, so the shape of the answer stays the same.
  SimJson last = _printer_reports.empty() ? SimJson(nullptr) : _printer_reports.back();
  send_json(response, 200,
            {{"printers", last.is_null() ? SimJson::array() : last["printers"]},
             {"agent_id", last.is_null() ? SimJson() : last["agent_id"]},
             {"time", last.is_null() ? SimJson() : last["time"]},
             {"reports", _printer_reports}});
}

void ServiceSim::_admin_heartbeats(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(_mutex);
  send_json(response, 200, _heartbeats);
}

void ServiceSim::_admin_agents(const httplib::Request& request, httplib::Response& response) {
  send_json(response, 200, agents());
}

void ServiceSim::_admin_requests(const httplib::Request& request, httplib::Response& response) {
  send_json(response, 200, requests());
}

// Lists the faults still in force, with the hits left as count, or null for no limit. A refusal
// isn't listed, since it acts on the listener and has no entry in _faults.
void ServiceSim::_admin_faults(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(_mutex);
  SimJson list = SimJson::array();
  for (const auto& fault : _faults) {
    list.push_back({{"kind", fault.kind},
                    {"status", fault.status},
                    {"delay", fault.delay},
                    {"count", fault.remaining ? SimJson(*fault.remaining) : SimJson()},
                    {"path", fault.path},
                    {"method", fault.method}});
  }
  send_json(response, 200, list);
}

void ServiceSim::_admin_add_fault(const httplib::Request& request, httplib::Response& response) {
  SimJson params = admin_params(request);
  std::string kind = string_param(params, "kind");
  std::lock_guard lock(_mutex);
  // Refusal closes the whole port, so count, path and method have no meaning for it. The lock
  // taken above is the one _refuse() expects to be held.
  if (kind == "refuse") {
    double seconds = number_param(params, "seconds", 5);
    send_json(response, 200, {{"ok", true}, {"refusing_for", seconds}});
    _refuse(seconds);
    return;
  }
  Fault fault;
  if (kind == "503" || kind == "429") {
    // Shorthand: "429" is stored as the kind status with status 429.
    fault.kind = "status";
    fault.status = std::stoi(kind);
  } else if (kind == "status" || kind == "not_json" || kind == "slow_head") {
    fault.kind = kind;
    // not_json defaults to 200, where the bad body alone makes the failure; the others default to
    // 503.
    fault.status = kind == "not_json" ? 200 : 503;
  } else {
    return send_error(response, 400, "kind must be refuse, status, 503, 429, not_json or slow_head");
  }
  // An explicit status replaces the default chosen above, even for the 503 and 429 shorthands.
  fault.status = static_cast<int>(number_param(params, "status", fault.status));
  fault.delay = number_param(params, "delay", 40);
  // Set only if asked for; without a count the fault applies until it is cleared.
  if (params.contains("count")) fault.remaining = static_cast<int>(number_param(params, "count", 1));
  fault.path = string_param(params, "path", "/api/");
  fault.method = string_param(params, "method");
  fault.retry_after = string_param(params, "retry_after");
  _faults.push_back(fault);
  send_json(response, 200, {{"ok", true}, {"faults", _faults.size()}});
}

// Raising _epoch also ends held long polls, which answer 204. A refusal already under way runs its
// full time, as _refuse_until isn't touched.
void ServiceSim::_admin_clear_faults(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(_mutex);
  _faults.clear();
  ++_epoch;  // cuts slow heads short
  _changed.notify_all();
  send_json(response, 200, {{"ok", true}});
}

void ServiceSim::_admin_hold(const httplib::Request& request, httplib::Response& response) {
  SimJson params = admin_params(request);
  std::lock_guard lock(_mutex);
  // Holds for polls that arrive from now on; those already waiting keep the deadline they worked
  // out at the start. Without seconds the value stays as it is and is just reported.
  _options.hold_seconds = number_param(params, "seconds", _options.hold_seconds);
  send_json(response, 200, {{"ok", true}, {"hold", _options.hold_seconds}});
}

void ServiceSim::_admin_requeue(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(_mutex);
  for (auto& job : _jobs) {
    if (std::to_string(job.id) != std::string(request.matches[1])) continue;
    // Works from any state, including a finished one. The status history and the delivery count
    // are kept, so a second run adds to them.
    job.state = "queued";
    _changed.notify_all();
    return send_json(response, 200, {{"ok", true}});
  }
  send_error(response, 404, "Unknown job.");
}

void ServiceSim::_admin_redeliver(const httplib::Request& request, httplib::Response& response) {
  SimJson params = admin_params(request);
  std::lock_guard lock(_mutex);
  _options.redeliver_after = number_param(params, "seconds", _options.redeliver_after);
  // Held polls have worked out their wake-up time from the old delay; waking them makes them scan
  // again with the new one.
  _changed.notify_all();
  send_json(response, 200, {{"ok", true}, {"redeliver_after", _options.redeliver_after}});
}

void ServiceSim::_admin_add_pairing_code(const httplib::Request& request, httplib::Response& response) {
  SimJson params = admin_params(request);
  std::lock_guard lock(_mutex);
  // The id may be a number from a JSON body or text from the query; both work, as warehouses are
  // compared through text_of.
  _options.pairing_codes.push_back({string_param(params, "code"), params.value("warehouse_id", SimJson(1)),
                                    string_param(params, "warehouse", "Demo Warehouse")});
  send_json(response, 200, {{"ok", true}});
}

// Takes the account from the JSON body alone, as the nested warehouses list doesn't fit into query
// parameters. It may be used for logins right away. A warehouse without an id gets 1, one without
// a role gets admin.
void ServiceSim::_admin_add_account(const httplib::Request& request, httplib::Response& response) {
  SimJson body = SimJson::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return send_error(response, 400, "Expected an account object.");
  Account account{text_of(body.value("email", SimJson())), text_of(body.value("password", SimJson())), {}};
  for (const auto& w : body.value("warehouses", SimJson::array())) {
    account.warehouses.push_back({w.value("id", SimJson(1)), text_of(w.value("name", SimJson())),
                                  text_of(w.value("role", SimJson("admin")))});
  }
  std::lock_guard lock(_mutex);
  _options.accounts.push_back(std::move(account));
  send_json(response, 200, {{"ok", true}});
}

// Clears jobs, faults and logs, and ends held requests by raising _epoch. Agents and their tokens,
// accounts, pairing codes and the hold and redelivery times stay, and job ids go on counting, so
// an id from before the reset isn't given to a new job.
void ServiceSim::_admin_reset(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(_mutex);
  _jobs.clear();
  _faults.clear();
  _heartbeats = SimJson::array();
  _printer_reports = SimJson::array();
  _requests = SimJson::array();
  ++_epoch;
  _changed.notify_all();
  send_json(response, 200, {{"ok", true}});
}

}  // namespace marrowfen::sim
