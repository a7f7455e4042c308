// marrowfen-service-sim: a stand-in for the Marrowfen service on loopback, and a
// small command-line client for its operator API.

#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service_sim.h"

namespace {

using marrowfen::sim::SimJson;

const char* USAGE = R"(usage:
  marrowfen-service-sim [serve] [--host HOST] [--port PORT] [--hold SECONDS] [--redeliver-after SECONDS]
                        [--accounts FILE] [--account EMAIL=PASSWORD [--warehouse ID=NAME[=ROLE]]...]...
                        [--pairing-code CODE[=WAREHOUSE_ID[=WAREHOUSE_NAME]]]... [--port-file FILE] [--quiet]
  marrowfen-service-sim enqueue --file PDF [--printer-key KEY] [--printer-name NAME] [--filename NAME]
                        [--copies N] [--page-range RANGE] [--warehouse-id ID] [--sha256 HEX]
                        [--omit MEMBER,...] [--admin URL]
  marrowfen-service-sim jobs [--id N] [--wait-state STATE] [--timeout SECONDS] [--admin URL]
  marrowfen-service-sim printers|heartbeats|agents|requests|faults [--admin URL]
  marrowfen-service-sim fault --kind refuse|503|429|status|not_json|slow_head [--status N] [--count N]
                        [--seconds S] [--delay S] [--path PREFIX] [--method METHOD] [--retry-after V] [--admin URL]
  marrowfen-service-sim clear-faults|reset [--admin URL]
  marrowfen-service-sim hold --seconds S [--admin URL]
  marrowfen-service-sim requeue --id N [--admin URL]
  marrowfen-service-sim redeliver --seconds S [--admin URL]

Serving (default 127.0.0.1:8700; --port 0 picks a free port, printed as
"listening on http://HOST:PORT" and written to --port-file). Without --accounts
or --account the demo data is loaded: demo@marrowfen.example (warehouse 1
"Demo Warehouse", role admin) and multi@marrowfen.example (warehouses 1 and
2 "North Dock", role operator), password "marrowfen-demo", pairing code
"DEMO-PAIR" for warehouse 1. jobs/next answers 204 after --hold seconds
(default 25) unless a job arrives first. With --redeliver-after, a job handed
out that has no final status that long after its last delivery or status is
handed out again (as after an agent that stopped without telling its outcome).

The client commands talk to the operator API at --admin (default
http://127.0.0.1:8700) and print its JSON answer. See tools/service-sim/README.md.
)";

[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << USAGE << "\nmarrowfen-service-sim: error: " << message << "\n";
  std::exit(2);
}

// --name VALUE or --name=VALUE; repeated options kept in order.
std::vector<std::pair<std::string, std::string>> parse_options(int argc, char** argv, int first,
                                                               const std::vector<std::string>& flags) {
  std::vector<std::pair<std::string, std::string>> options;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << USAGE;
      std::exit(0);
    }
    if (arg.rfind("--", 0) != 0) usage_error("unexpected argument " + arg);
    std::string name = arg.substr(2);
    std::string value;
    auto eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (std::find(flags.begin(), flags.end(), name) == flags.end()) {
      if (i + 1 >= argc) usage_error("--" + name + " needs a value");
      value = argv[++i];
    }
    options.emplace_back(name, value);
  }
  return options;
}

std::vector<std::string> split(const std::string& text, char separator, size_t max_parts) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() + 1 < max_parts) {
    auto at = text.find(separator, start);
    if (at == std::string::npos) break;
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

SimJson id_value(const std::string& text) {
  bool digits = !text.empty() && text.size() < 18 && text.find_first_not_of("0123456789") == std::string::npos;
  return digits ? SimJson(std::stoll(text)) : SimJson(text);
}

int serve(int argc, char** argv, int first) {
  auto options = parse_options(argc, argv, first, {"quiet"});
  marrowfen::sim::SimOptions sim;
  bool own_accounts = false;
  std::string port_file;
  try {
    for (const auto& [name, value] : options) {
      if (name == "host") {
        sim.host = value;
      } else if (name == "port") {
        sim.port = std::stoi(value);
      } else if (name == "hold") {
        sim.hold_seconds = std::stod(value);
      } else if (name == "redeliver-after") {
        sim.redeliver_after = std::stod(value);
      } else if (name == "accounts") {
        marrowfen::sim::load_accounts_file(value, sim);
        own_accounts = true;
      } else if (name == "account") {
        auto parts = split(value, '=', 2);
        if (parts.size() != 2) usage_error("--account wants EMAIL=PASSWORD");
        sim.accounts.push_back({parts[0], parts[1], {}});
        own_accounts = true;
      } else if (name == "warehouse") {
        if (sim.accounts.empty()) usage_error("--warehouse must follow an --account");
        auto parts = split(value, '=', 3);
        if (parts.size() < 2) usage_error("--warehouse wants ID=NAME[=ROLE]");
        sim.accounts.back().warehouses.push_back({id_value(parts[0]), parts[1], parts.size() > 2 ? parts[2] : "admin"});
      } else if (name == "pairing-code") {
        auto parts = split(value, '=', 3);
        sim.pairing_codes.push_back({parts[0], id_value(parts.size() > 1 ? parts[1] : "1"),
                                     parts.size() > 2 ? parts[2] : "Demo Warehouse"});
      } else if (name == "port-file") {
        port_file = value;
      } else if (name == "quiet") {
        sim.log_requests = false;
      } else {
        usage_error("unknown option --" + name);
      }
    }
  } catch (const std::invalid_argument&) {
    usage_error("bad option value");
  }
  if (!own_accounts) {
    auto demo = marrowfen::sim::demo_options();
    sim.accounts = demo.accounts;
    if (sim.pairing_codes.empty()) sim.pairing_codes = demo.pairing_codes;
  }

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  marrowfen::sim::ServiceSim service(sim);
  try {
    service.start();
  } catch (const std::exception& e) {
    std::cerr << "marrowfen-service-sim: " << e.what() << "\n";
    return 1;
  }
  if (!port_file.empty()) {
    std::ofstream out(port_file + ".tmp");
    out << service.port() << "\n";
    out.close();
    std::rename((port_file + ".tmp").c_str(), port_file.c_str());
  }
  std::printf("listening on %s\n", service.url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  service.stop();
  return 0;
}

struct AdminUrl {
  std::string scheme_host_port;
};

std::string encode(const std::string& value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int print_answer(const httplib::Result& result) {
  if (!result) {
    std::cerr << "marrowfen-service-sim: request failed: " << httplib::to_string(result.error()) << "\n";
    return 1;
  }
  SimJson body = SimJson::parse(result->body, nullptr, false);
  std::cout << (body.is_discarded() ? result->body : body.dump(2)) << "\n";
  return result->status >= 400 ? 1 : 0;
}

int client(const std::string& command, int argc, char** argv, int first) {
  auto options = parse_options(argc, argv, first, {});
  std::map<std::string, std::string> values;
  for (const auto& [name, value] : options) values[name] = value;
  std::string admin = values.count("admin") ? values["admin"] : "http://127.0.0.1:8700";
  values.erase("admin");
  httplib::Client http(admin);
  http.set_read_timeout(30);

  auto allow = [&](const std::vector<std::string>& names) {
    for (const auto& [name, value] : values) {
      if (std::find(names.begin(), names.end(), name) == names.end()) usage_error("unknown option --" + name);
    }
  };

  if (command == "enqueue") {
    allow({"file", "printer-key", "printer-name", "filename", "copies", "page-range", "warehouse-id", "sha256",
           "omit", "download-url"});
    if (!values.count("file")) usage_error("enqueue needs --file");
    std::ifstream in(values["file"], std::ios::binary);
    if (!in) {
      std::cerr << "marrowfen-service-sim: cannot read " << values["file"] << "\n";
      return 1;
    }
    std::stringstream pdf;
    pdf << in.rdbuf();
    std::string query;
    for (const auto& [name, value] : values) {
      if (name == "file") continue;
      std::string key = name;
      std::replace(key.begin(), key.end(), '-', '_');
      query += (query.empty() ? "?" : "&") + key + "=" + encode(value);
    }
    return print_answer(http.Post(("/admin/jobs" + query).c_str(), pdf.str(), "application/pdf"));
  }
  if (command == "jobs") {
    allow({"id", "wait-state", "timeout"});
    if (!values.count("wait-state")) {
      return print_answer(http.Get(values.count("id") ? ("/admin/jobs/" + values["id"]).c_str() : "/admin/jobs"));
    }
    if (!values.count("id")) usage_error("--wait-state needs --id");
    double timeout = values.count("timeout") ? std::stod(values["timeout"]) : 30;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (true) {
      auto result = http.Get(("/admin/jobs/" + values["id"]).c_str());
      if (result && result->status == 200) {
        SimJson job = SimJson::parse(result->body, nullptr, false);
        if (!job.is_discarded() && job.value("state", "") == values["wait-state"]) return print_answer(result);
      }
      if (std::chrono::steady_clock::now() >= until) {
        std::cerr << "marrowfen-service-sim: job " << values["id"] << " did not reach " << values["wait-state"] << "\n";
        if (result) print_answer(result);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (command == "printers" || command == "heartbeats" || command == "agents" || command == "requests" ||
      command == "faults") {
    allow({});
    return print_answer(http.Get(("/admin/" + command).c_str()));
  }
  if (command == "fault") {
    allow({"kind", "status", "count", "seconds", "delay", "path", "method", "retry-after"});
    if (!values.count("kind")) usage_error("fault needs --kind");
    SimJson body = SimJson::object();
    for (const auto& [name, value] : values) {
      std::string key = name;
      std::replace(key.begin(), key.end(), '-', '_');
      body[key] = value;
    }
    return print_answer(http.Post("/admin/faults", body.dump(), "application/json"));
  }
  if (command == "clear-faults") {
    allow({});
    return print_answer(http.Delete("/admin/faults"));
  }
  if (command == "reset") {
    allow({});
    return print_answer(http.Post("/admin/reset", "", "application/json"));
  }
  if (command == "hold") {
    allow({"seconds"});
    if (!values.count("seconds")) usage_error("hold needs --seconds");
    return print_answer(http.Post("/admin/hold", SimJson{{"seconds", values["seconds"]}}.dump(), "application/json"));
  }
  if (command == "requeue") {
    allow({"id"});
    if (!values.count("id")) usage_error("requeue needs --id");
    return print_answer(http.Post(("/admin/jobs/" + values["id"] + "/requeue").c_str(), "", "application/json"));
  }
  if (command == "redeliver") {
    allow({"seconds"});
    if (!values.count("seconds")) usage_error("redeliver needs --seconds");
    return print_answer(
        http.Post("/admin/redeliver", SimJson{{"seconds", values["seconds"]}}.dump(), "application/json"));
  }
  usage_error("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]).rfind("-", 0) == 0) return serve(argc, argv, 1);
  std::string command = argv[1];
  if (command == "serve") return serve(argc, argv, 2);
  return client(command, argc, argv, 2);
}
