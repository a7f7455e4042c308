// marrowfen-printer-sim: a stand-in for one printer service of the local network.
//
// It answers discovery requests (both dialects) on UDP by sending an answer
// datagram to the requester's address at its `response_port`, and it accepts
// print jobs as `POST /print` (multipart form data, part `file`), saving each
// PDF into an output folder next to a JSON file with the job's query. It prints
// one line per event to standard output.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/text/display.h"
#include "platform/udp/udp_socket.h"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* CURRENT_REQUEST = "marrowfen_printer_discovery_request_v1";
constexpr const char* LEGACY_REQUEST = "vesk_printer_discovery_request_v1";
constexpr const char* CURRENT_RESPONSE = "marrowfen_printer_discovery_response_v1";
constexpr const char* LEGACY_RESPONSE = "vesk_printer_discovery_response_v1";

const char* const USAGE = R"(usage: marrowfen-printer-sim [options]

Plays one printer service: answers discovery requests on UDP and accepts
print jobs as POST /print over HTTP. One line per event goes to standard output.

Network:
  --bind ADDRESS          IPv4 address to listen on (default 0.0.0.0)
  --udp-port PORT         UDP port for discovery requests (default 46001; 0 = any)
  --http-port PORT        HTTP port for POST /print (default 8100; 0 = any)
  --share-udp-port        let other simulators listen on the same UDP port, so
                          that several printer services answer one broadcast

Discovery answer:
  --name NAME             a printer name; repeat for several printers
                          (default "Simulated Printer")
  --page-size SIZE        default page size; repeat to give one per name, in order
  --hostname TEXT         `hostname` member (default: this machine's host name)
  --no-hostname           leave `hostname` out
  --scheme TEXT           `scheme` member (left out unless given)
  --advertise-ip IP       `ip` member (left out unless given: the agent then
                          uses the address the answer came from)
  --advertise-port VALUE  `port` member as given, e.g. 9100 or "9100" with
                          --port-as-text (default: the HTTP port)
  --port-as-text          send `port` as a JSON text instead of a number
  --no-port               leave `port` out (the agent then assumes 8100)
  --form flat|printers    flat answer with one printer, or a `printers` array
                          (default: flat for one name, printers for several)
  --legacy-answer         answer with the legacy answer type
  --answer-dialect current|legacy|both
                          which request dialects to answer (default both)
  --answer-delay SECONDS  answer each request this long after it came
                          (default 0: at once)

Print service:
  --output DIR            folder for received PDFs (default ./printed)
  --status CODE           HTTP status of the answer (default 200)
  --body TEXT             answer body (default "printed")
  --content-type TYPE     answer content type (default "text/plain; charset=utf-8")
  --delay SECONDS         stall this long after receiving a job, before
                          sending the head of the answer (default 0)

  -h, --help              show this help and exit

Exit status: 0 when stopped by a signal, 2 on a bad option, 3 when a port
cannot be opened (for example because it is already in use).
)";

struct Options {
  std::string bind = "0.0.0.0";
  int udp_port = 46001;
  int http_port = 8100;
  bool share_udp_port = false;
  std::vector<std::string> names;
  std::vector<std::string> page_sizes;
  std::optional<std::string> hostname;
  bool no_hostname = false;
  std::optional<std::string> scheme;
  std::optional<std::string> advertise_ip;
  std::optional<std::string> advertise_port;
  bool port_as_text = false;
  bool no_port = false;
  std::string form;  // "", "flat" or "printers"
  bool legacy_answer = false;
  std::string answer_dialect = "both";
  double answer_delay = 0;
  fs::path output = "printed";
  int status = 200;
  std::string body = "printed";
  std::string content_type = "text/plain; charset=utf-8";
  double delay = 0;
};

std::mutex output_mutex;

// One-line JSON; text that is not UTF-8 is shown with replacement characters.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// One line per event. File names, printer names and request types come from
// the network: what could rewrite the terminal or forge a line is escaped.
void say(const std::string& text) {
  const std::string line = marrowfen::text::escape_control_characters(text);
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "marrowfen-printer-sim: error: %s\n(see --help)\n", message.c_str());
  std::exit(2);
}

// A number of the whole text within [low, high], or a usage error naming `what`.
template <typename Number>
Number parse_number(const std::string& option, const std::string& text, Number low, Number high,
                    const std::string& what) {
  try {
    std::size_t used = 0;
    Number number;
    if constexpr (std::is_integral_v<Number>) number = std::stoi(text, &used);
    else number = std::stod(text, &used);
    if (used == text.size() && number >= low && number <= high) return number;
  } catch (const std::exception&) {
  }
  usage_error(option + " needs " + what);
}

int parse_port(const std::string& option, const std::string& text) {
  return parse_number(option, text, 0, 65535, "a port number from 0 to 65535, not '" + text + "'");
}

double parse_seconds(const std::string& option, const std::string& text) {
  return parse_number(option, text, 0.0, 3600.0, "a number of seconds");
}

Options parse_options(int argc, char** argv) {
  Options options;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inline_value;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) usage_error(arg + " needs a value");
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(USAGE, stdout);
      std::exit(0);
    } else if (arg == "--bind") options.bind = value();
    else if (arg == "--udp-port") options.udp_port = parse_port(arg, value());
    else if (arg == "--http-port") options.http_port = parse_port(arg, value());
    else if (arg == "--share-udp-port") options.share_udp_port = true;
    else if (arg == "--name") options.names.push_back(value());
    else if (arg == "--page-size") options.page_sizes.push_back(value());
    else if (arg == "--hostname") options.hostname = value();
    else if (arg == "--no-hostname") options.no_hostname = true;
    else if (arg == "--scheme") options.scheme = value();
    else if (arg == "--advertise-ip") options.advertise_ip = value();
    else if (arg == "--advertise-port") options.advertise_port = value();
    else if (arg == "--port-as-text") options.port_as_text = true;
    else if (arg == "--no-port") options.no_port = true;
    else if (arg == "--form") {
      options.form = value();
      if (options.form != "flat" && options.form != "printers") usage_error("--form is flat or printers");
    } else if (arg == "--legacy-answer") options.legacy_answer = true;
    else if (arg == "--answer-dialect") {
      options.answer_dialect = value();
      if (options.answer_dialect != "current" && options.answer_dialect != "legacy" &&
          options.answer_dialect != "both")
        usage_error("--answer-dialect is current, legacy or both");
    } else if (arg == "--answer-delay") {
      options.answer_delay = parse_seconds(arg, value());
    } else if (arg == "--output") options.output = value();
    else if (arg == "--status") {
      std::string text = value();
      try {
        options.status = std::stoi(text);
      } catch (const std::exception&) {
        usage_error("--status needs an HTTP status code");
      }
      if (options.status < 100 || options.status > 599) usage_error("--status needs an HTTP status code");
    } else if (arg == "--body") options.body = value();
    else if (arg == "--content-type") options.content_type = value();
    else if (arg == "--delay") options.delay = parse_seconds(arg, value());
    else usage_error("unknown option '" + args[i] + "'");
  }
  if (options.names.empty()) options.names.push_back("Simulated Printer");
  if (options.form.empty()) options.form = options.names.size() > 1 ? "printers" : "flat";
  if (options.form == "flat" && options.names.size() > 1) usage_error("--form flat takes one --name");
  if (options.page_sizes.size() > 1 && options.page_sizes.size() != options.names.size())
    usage_error("give one --page-size for all printers, or one per --name");
  if (!options.no_hostname && !options.hostname) {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) options.hostname = name;
  }
  return options;
}

std::string page_size_for(const Options& options, std::size_t index) {
  if (options.page_sizes.empty()) return "";
  return options.page_sizes.size() == 1 ? options.page_sizes[0] : options.page_sizes[index];
}

std::string build_answer(const Options& options, int http_port) {
  Json answer = Json::object();
  answer["type"] = options.legacy_answer ? LEGACY_RESPONSE : CURRENT_RESPONSE;
  if (options.hostname && !options.no_hostname) answer["hostname"] = *options.hostname;
  if (options.advertise_ip) answer["ip"] = *options.advertise_ip;
  if (!options.no_port) {
    std::string port = options.advertise_port ? *options.advertise_port : std::to_string(http_port);
    if (options.port_as_text) {
      answer["port"] = port;
    } else {
      Json number = Json::parse(port, nullptr, false);
      if (!number.is_number()) usage_error("--advertise-port needs a number (or --port-as-text)");
      answer["port"] = number;
    }
  }
  if (options.scheme) answer["scheme"] = *options.scheme;
  if (options.form == "printers") {
    Json printers = Json::array();
    for (std::size_t i = 0; i < options.names.size(); ++i) {
      Json entry = {{"printer_name", options.names[i]}};
      if (std::string size = page_size_for(options, i); !size.empty()) entry["default_page_size"] = size;
      printers.push_back(entry);
    }
    answer["printers"] = printers;
  } else {
    answer["printer_name"] = options.names[0];
    if (std::string size = page_size_for(options, 0); !size.empty()) answer["default_page_size"] = size;
  }
  return compact(answer);
}

bool answers_dialect(const Options& options, const std::string& type) {
  if (type == CURRENT_REQUEST) return options.answer_dialect != "legacy";
  if (type == LEGACY_REQUEST) return options.answer_dialect != "current";
  return false;
}

// Answers discovery requests until the process ends.
void serve_discovery(marrowfen::udp::UdpSocket socket, const Options& options, std::string answer) {
  for (;;) {
    std::optional<marrowfen::udp::Datagram> datagram;
    try {
      datagram = socket.receive();
    } catch (const std::system_error& failure) {
      say(std::string("udp receive failed: ") + failure.what());
      continue;
    }
    if (!datagram) continue;
    const std::string from = datagram->source_address + ":" + std::to_string(datagram->source_port);
    Json request = Json::parse(datagram->data, nullptr, false);
    const Json* type = request.is_object() && request.contains("type") ? &request["type"] : nullptr;
    if (!type || !type->is_string()) {
      say("ignored datagram from " + from + ": not a discovery request");
      continue;
    }
    const std::string type_text = type->get<std::string>();
    if (type_text != CURRENT_REQUEST && type_text != LEGACY_REQUEST) {
      say("ignored datagram from " + from + ": type " + type_text);
      continue;
    }
    if (!answers_dialect(options, type_text)) {
      say("ignored " + type_text + " from " + from + ": dialect not answered");
      continue;
    }
    const Json& port = request.value("response_port", Json());
    if (!port.is_number_integer() || port.get<long long>() < 1 || port.get<long long>() > 65535) {
      say("ignored " + type_text + " from " + from + ": no usable response_port");
      continue;
    }
    const int response_port = port.get<int>();
    auto send_answer = [&socket, answer, type_text, from, to = datagram->source_address, response_port] {
      try {
        socket.send_to(answer, to, response_port);
        say("answered " + type_text + " from " + from + " -> " + to + ":" + std::to_string(response_port));
      } catch (const std::system_error& failure) {
        say("failed to answer " + from + ": " + failure.what());
      }
    };
    if (options.answer_delay > 0) {
      // Each answer on a thread of its own, so a late answer holds back no other.
      std::thread([send_answer, delay = options.answer_delay] {
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        send_answer();
      }).detach();
    } else {
      send_answer();
    }
  }
}

std::string safe_file_name(const std::string& name) {
  std::string safe;
  for (char c : fs::path(name).filename().string()) {
    bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    safe += keep ? c : '_';
  }
  if (safe.empty() || safe == "." || safe == "..") safe = "label.pdf";
  return safe;
}

// The query of a request as form-encoded text ("+" for a space, as the agent
// sends it): each key's first value, or null when the key is absent.
Json query_value(const httplib::Request& request, const std::string& key) {
  std::string_view target = request.target;
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return nullptr;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    std::string_view name = pair.substr(0, pair.find('='));
    std::string_view value = name.size() < pair.size() ? pair.substr(name.size() + 1) : std::string_view();
    if (httplib::detail::decode_url(std::string(name), true) == key)
      return httplib::detail::decode_url(std::string(value), true);
  }
  return nullptr;
}

// Whether a TCP listener could be bound there, with the reason when not. Uses
// the same address reuse as the HTTP server so that the answer matches.
std::optional<std::string> tcp_bind_problem(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  std::optional<std::string> problem;
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) problem = "not an IPv4 address";
  else if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) problem = std::strerror(errno);
  ::close(fd);
  return problem;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);

  // SIGINT and SIGTERM end the simulator cleanly: a thread of its own waits for
  // them and stops the HTTP server, which ends main().
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::error_code ec;
  fs::create_directories(options.output, ec);
  if (ec) {
    std::fprintf(stderr, "marrowfen-printer-sim: error: cannot create output folder %s: %s\n",
                 options.output.c_str(), ec.message().c_str());
    return 3;
  }
  const fs::path output = fs::absolute(options.output);

  marrowfen::udp::UdpSocket udp_socket;
  try {
    udp_socket.set_broadcast(true);
    if (options.share_udp_port) udp_socket.set_reuse_address(true);
    udp_socket.bind(options.bind, options.udp_port);
  } catch (const std::system_error& failure) {
    std::fprintf(stderr, "marrowfen-printer-sim: error: cannot listen for discovery on UDP %s:%d: %s\n",
                 options.bind.c_str(), options.udp_port, failure.what());
    return 3;
  }

  if (options.http_port != 0) {
    if (auto problem = tcp_bind_problem(options.bind, options.http_port)) {
      std::fprintf(stderr, "marrowfen-printer-sim: error: cannot listen for HTTP on %s:%d: %s\n",
                   options.bind.c_str(), options.http_port, problem->c_str());
      return 3;
    }
  }
  httplib::Server server;
  // Answers go out in several writes: without this, every answer after the
  // first on a kept-alive connection waits about 40 ms for the client's delayed
  // acknowledgement.
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000);
  int http_port = options.http_port;
  if (http_port == 0) http_port = server.bind_to_any_port(options.bind);
  else if (!server.bind_to_port(options.bind, http_port)) http_port = -1;
  if (http_port <= 0) {
    std::fprintf(stderr, "marrowfen-printer-sim: error: cannot listen for HTTP on %s:%d: %s\n",
                 options.bind.c_str(), options.http_port, std::strerror(errno));
    return 3;
  }

  std::atomic<int> job_number{0};
  server.Post("/print", [&](const httplib::Request& request, httplib::Response& response) {
    if (!request.has_file("file")) {
      say("rejected print request: no multipart part named file");
      response.status = 400;
      response.set_content("missing file part", "text/plain; charset=utf-8");
      return;
    }
    const httplib::MultipartFormData file = request.get_file_value("file");
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "job-%04d-", ++job_number);
    const fs::path pdf_path = output / (prefix + safe_file_name(file.filename));
    const fs::path sidecar_path = fs::path(pdf_path.string() + ".json");
    Json sidecar = Json::object();
    sidecar["file_name"] = file.filename;
    sidecar["content_type"] = file.content_type;
    sidecar["size"] = file.content.size();
    sidecar["copies"] = query_value(request, "copies");
    sidecar["page_range"] = query_value(request, "page_range");
    sidecar["printer_name"] = query_value(request, "printer_name");
    {
      std::ofstream pdf(pdf_path, std::ios::binary);
      pdf.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
      std::ofstream meta(sidecar_path, std::ios::binary);
      meta << sidecar.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
      if (!pdf || !meta) {
        say("failed to save job " + file.filename + " -> " + pdf_path.string());
        response.status = 500;
        response.set_content("cannot save the job", "text/plain; charset=utf-8");
        return;
      }
    }
    say("printed job " + file.filename + " copies=" + compact(sidecar["copies"]) +
        " page_range=" + compact(sidecar["page_range"]) +
        " printer_name=" + compact(sidecar["printer_name"]) +
        " -> " + pdf_path.string());
    if (options.delay > 0) {
      say("stalling " + std::to_string(options.delay) + " s before answering");
      std::this_thread::sleep_for(std::chrono::duration<double>(options.delay));
    }
    response.status = options.status;
    response.set_content(options.body, options.content_type);
    say("answered print request with status " + std::to_string(options.status));
  });

  std::string answer = build_answer(options, http_port);
  say("udp listening on " + options.bind + ":" + std::to_string(udp_socket.local_port()));
  say("http listening on " + options.bind + ":" + std::to_string(http_port));
  say("answer " + answer);
  std::thread(serve_discovery, std::move(udp_socket), std::cref(options), std::move(answer)).detach();

  std::thread([&server, stop_signals] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    say("stopping on signal " + std::to_string(signal_number));
    server.stop();
  }).detach();

  server.listen_after_bind();
  return 0;
}
