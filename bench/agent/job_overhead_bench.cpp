// Job overhead: for a 20 MB PDF over loopback, the time from `next_job`
// returning to the printer holding the whole file (download, digest check,
// `printing` report, upload), against `curl` downloading the same file from the
// same service and uploading it to the same printer, in the same run, and the
// time of hashing the file alone and of the upload alone: the digest is checked
// before the printer sees a byte, so their sum is a floor for any agent.
// The agent keeps its job journal on the disk, in a scratch directory, as the
// program does. Then the memory of executing one large job: an agent in a process of its own
// executes a small job (idle resident size measured after it), then a
// --rss-mb job; its peak resident size during that job is compared with idle.
//
//   job_overhead_bench [--size-mb 20] [--rounds 7] [--rss-mb 100]
// Prints the median of each and their ratio, and the memory figures.

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/digest/sha256.h"

#include "client/job_execution.h"
#include "client/marrowfen_client.h"
#include "config/config_store.h"
#include "discovery/printer_discovery.h"
#include "journal/job_journal.h"
#include "platform/vault/memory_vault.h"
#include "platform/vault/vault.h"

namespace {

using Clock = std::chrono::steady_clock;
using marrowfen::digest::sha256_hex;

struct Server {
  httplib::Server http;
  int port = 0;
  std::thread thread;
  void start() {
    http.set_tcp_nodelay(true);   // no delayed-acknowledgement stall on reused connections
    port = http.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    http.stop();
    if (thread.joinable()) thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A PDF-like body of random bytes, so no compression helps anybody.
std::string make_pdf(size_t size) {
  std::string pdf = "%PDF-1.4\n";
  pdf.resize(size);
  std::mt19937_64 random(42);
  for (size_t i = 9; i + 8 <= pdf.size(); i += 8) {
    uint64_t value = random();
    std::memcpy(&pdf[i], &value, 8);
  }
  return pdf;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The agent side of the memory measurement, in a process of its own:
//   --agent-job SERVICE PRINTER SMALL_DIGEST LARGE_DIGEST
// Prints "idle_kib peak_kib".
int agent_job(const std::string& service, const std::string& printer, const std::string& small_digest,
              const std::string& large_digest) {
  marrowfen::vault::set_default_vault(std::make_shared<marrowfen::vault::MemoryVault>());
  marrowfen::config::AgentConfig config{service, "1", "Bench", "1", "", ""};
  config.save("bench-token");
  auto client = std::make_shared<marrowfen::client::MarrowfenClient>(config);
  // The parent's scratch directory, which it removes.
  marrowfen::client::JobReports reports(
      client, marrowfen::system_clock(),
      marrowfen::journal::JobJournal::open(marrowfen::config::config_dir() / "state", config.credential_key()));
  // Announced from this computer, where the printer listens.
  marrowfen::discovery::Printer target{printer + "|Bench", "Bench", printer, "", true, 0, "", "127.0.0.1"};
  const auto run_job = [&](const marrowfen::Json& job) {
    marrowfen::client::execute_job(*client, reports, marrowfen::client::read_job(job), {target}, {});
  };
  run_job({{"id", 1}, {"download_url", service + "/small.pdf"}, {"sha256", small_digest}});
  const long idle = status_kib("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  run_job({{"id", 2}, {"download_url", service + "/large.pdf"}, {"sha256", large_digest}});
  std::printf("%ld %ld\n", idle, status_kib("VmHWM"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--agent-job") return agent_job(argv[2], argv[3], argv[4], argv[5]);
  size_t size_mb = 20;
  size_t rss_mb = 100;
  int rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--size-mb") size_mb = std::stoul(argv[i + 1]);
    if (arg == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (arg == "--rss-mb") rss_mb = std::stoul(argv[i + 1]);
  }

  std::string pdf = make_pdf(size_mb * 1024 * 1024);
  const std::string digest = sha256_hex(pdf);
  const std::string small_pdf = make_pdf(4096);
  std::string large_pdf;   // made after the timed rounds

  auto scratch = std::filesystem::temp_directory_path() / ("marrowfen-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  setenv("MARROWFEN_CONNECT_CONFIG_DIR", scratch.c_str(), 1);
  marrowfen::vault::set_default_vault(std::make_shared<marrowfen::vault::MemoryVault>());

  Server service;
  service.http.Get("/file.pdf", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(pdf, "application/pdf");
  });
  service.http.Get("/small.pdf", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(small_pdf, "application/pdf");
  });
  service.http.Get("/large.pdf", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(large_pdf, "application/pdf");
  });
  service.http.Post(R"(/api/v1/agents/jobs/(\d+)/status)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  service.start();

  std::mutex mutex;
  Clock::time_point received;
  size_t received_size = 0;
  Server printer;
  printer.http.Post("/print", [&](const httplib::Request& req, httplib::Response& res) {
    auto now = Clock::now();
    std::lock_guard lock(mutex);
    received = now;
    received_size = req.has_file("file") ? req.get_file_value("file").content.size() : 0;
    res.set_content("printed", "text/plain");
  });
  printer.start();

  marrowfen::config::AgentConfig config{service.url(), "1", "Bench", "1", "", ""};
  config.save("bench-token");
  auto client = std::make_shared<marrowfen::client::MarrowfenClient>(config);
  marrowfen::client::JobReports reports(client, marrowfen::system_clock(),
                                        marrowfen::journal::JobJournal::open(scratch / "state", config.credential_key()));
  // Announced from this computer, where the printer listens.
  marrowfen::discovery::Printer target{printer.url() + "|Bench", "Bench", printer.url(), "", true, 0, "",
                                       "127.0.0.1"};
  // A job of its own each round: the journal never lets one job reach a printer twice.
  marrowfen::Json job = {{"id", 1}, {"download_url", service.url() + "/file.pdf"}, {"sha256", digest}};

  const auto pdf_path = scratch / "download.pdf";
  const std::string curl = "curl -sS -o " + pdf_path.string() + " " + service.url() +
                           "/file.pdf && curl -sS -o /dev/null -F 'file=@" + pdf_path.string() +
                           ";type=application/pdf' " + printer.url() + "/print";
  const std::string curl_upload = "curl -sS -o /dev/null -F 'file=@" + pdf_path.string() +
                                  ";type=application/pdf' " + printer.url() + "/print";

  std::vector<double> agent_times, curl_times, upload_times, digest_times;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    if (sha256_hex(pdf) != digest) return 1;
    digest_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());

    job["id"] = round + 1;
    start = Clock::now();
    marrowfen::client::execute_job(*client, reports, marrowfen::client::read_job(job), {target}, {});
    {
      std::lock_guard lock(mutex);
      if (received_size != pdf.size()) {
        std::fprintf(stderr, "printer received %zu bytes, not %zu\n", received_size, pdf.size());
        return 1;
      }
      agent_times.push_back(std::chrono::duration<double>(received - start).count());
    }

    start = Clock::now();
    if (std::system(curl.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    {
      std::lock_guard lock(mutex);
      if (received_size != pdf.size()) {
        std::fprintf(stderr, "curl upload arrived with %zu bytes\n", received_size);
        return 1;
      }
      curl_times.push_back(std::chrono::duration<double>(received - start).count());
    }

    start = Clock::now();
    if (std::system(curl_upload.c_str()) != 0) return 1;
    {
      std::lock_guard lock(mutex);
      upload_times.push_back(std::chrono::duration<double>(received - start).count());
    }
  }

  // The memory of one large job, in a process that holds nothing else.
  pdf.clear();
  pdf.shrink_to_fit();
  large_pdf = make_pdf(rss_mb * 1024 * 1024);
  const std::string agent_command = "'" + std::filesystem::read_symlink("/proc/self/exe").string() +
                                    "' --agent-job " + service.url() + " " + printer.url() + " " +
                                    sha256_hex(small_pdf) + " " + sha256_hex(large_pdf);
  long idle_kib = -1, peak_kib = -1;
  if (FILE* child = popen(agent_command.c_str(), "r")) {
    if (std::fscanf(child, "%ld %ld", &idle_kib, &peak_kib) != 2) idle_kib = peak_kib = -1;
    if (pclose(child) != 0) idle_kib = peak_kib = -1;
  }
  std::filesystem::remove_all(scratch);
  if (idle_kib < 0 || received_size != large_pdf.size()) {
    std::fprintf(stderr, "the large job did not reach the printer whole\n");
    return 1;
  }

  const double agent = median(agent_times), baseline = median(curl_times), hashing = median(digest_times),
               upload = median(upload_times);
  std::printf("PDF size            %zu MB\n", size_mb);
  std::printf("rounds              %d\n", rounds);
  std::printf("agent job (median)  %.1f ms  (next_job returned -> printer holds the file)\n", agent * 1000);
  std::printf("curl (median)       %.1f ms  (download, then upload as multipart)\n", baseline * 1000);
  std::printf("ratio               %.3f\n", agent / baseline);
  // The digest must be whole before the printer sees a byte, so no agent can
  // beat hashing the file once and then uploading it.
  std::printf("SHA-256 alone       %.1f ms  (%.0f MB/s)\n", hashing * 1000,
              static_cast<double>(size_mb) * 1024 * 1024 / 1e6 / hashing);
  std::printf("curl upload alone   %.1f ms\n", upload * 1000);
  std::printf("floor ratio         %.3f  (SHA-256 alone + upload alone, over curl)\n", (hashing + upload) / baseline);
  const double job_mib = static_cast<double>(rss_mb) * 1024 * 1024 / (1 << 20);
  std::printf("large job           %zu MB\n", rss_mb);
  std::printf("idle RSS            %.1f MiB  (after a small job)\n", idle_kib / 1024.0);
  std::printf("peak RSS            %.1f MiB  (during the large job)\n", peak_kib / 1024.0);
  std::printf("peak - idle         %.2f x the job\n", (peak_kib - idle_kib) / 1024.0 / job_mib);
  return 0;
}
