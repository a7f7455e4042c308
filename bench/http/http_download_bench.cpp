// Downloads a 50 MB body from a server on 127.0.0.1, round by round through the
// HTTP facility and through the curl command-line tool, and reports the median
// and best throughput of each and their ratios (facility / curl; the goal is
// >= 0.9). curl runs twice a round: writing to /dev/null (pure transfer) and
// writing to a file in memory (/dev/shm), which, like the facility, has to
// store the body.
//
//   http_download_bench [rounds=7] [megabytes=50]

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.h"

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Seconds of curl's own transfer (connect included, process start excluded).
double curl_seconds(const std::string& url, size_t expected, const std::string& output) {
  const std::string command =
      "curl -s -o '" + output + "' --noproxy '*' -w '%{time_total} %{size_download}' '" + url + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  double seconds = -1;
  unsigned long long size = 0;
  if (std::fscanf(pipe, "%lf %llu", &seconds, &size) != 2) seconds = -1;
  pclose(pipe);
  if (size != expected) {
    std::fprintf(stderr, "curl downloaded %llu bytes instead of %zu\n", size, expected);
    return -1;
  }
  return seconds;
}

double facility_seconds(const std::string& url, size_t expected) {
  marrowfen::http::HttpSession session;  // a fresh connection, as curl makes one
  const auto start = std::chrono::steady_clock::now();
  const auto response = session.get(url, 30.0);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (response.content.size() != expected) {
    std::fprintf(stderr, "facility downloaded %zu bytes instead of %zu\n", response.content.size(), expected);
    return -1;
  }
  return elapsed.count();
}

struct Series {
  const char* name;
  std::vector<double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const size_t size = (argc > 2 ? std::max(1, std::atoi(argv[2])) : 50) * size_t{1} << 20;
  setenv("no_proxy", "*", 1);
  const std::filesystem::path memory_dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  const std::string file_output = (memory_dir / ("http_download_bench." + std::to_string(getpid()))).string();

  std::string blob(size, '\0');
  for (size_t i = 0; i < size; ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 13);

  httplib::Server server;
  server.Get("/blob", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(size, "application/octet-stream",
                                  [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                    sink.write(blob.data() + offset, std::min<size_t>(length, 1 << 20));
                                    return true;
                                  });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/blob";

  // One warm-up each, then round by round so that all see the same machine load.
  facility_seconds(url, size);
  curl_seconds(url, size, "/dev/null");
  Series facility{"facility", {}}, to_null{"curl CLI -o /dev/null", {}}, to_file{"curl CLI -o file in memory", {}};
  bool failed = false;
  for (int i = 0; i < rounds && !failed; ++i) {
    const double a = facility_seconds(url, size);
    const double b = curl_seconds(url, size, "/dev/null");
    const double c = curl_seconds(url, size, file_output);
    std::filesystem::remove(file_output);
    failed = a <= 0 || b <= 0 || c <= 0;
    facility.seconds.push_back(a);
    to_null.seconds.push_back(b);
    to_file.seconds.push_back(c);
  }
  server.stop();
  thread.join();
  if (failed) {
    std::fprintf(stderr, "a download failed\n");
    return 1;
  }

  const double mb = static_cast<double>(size) / (1 << 20);
  auto rate = [&](const Series& series) { return mb / median(series.seconds); };
  auto best = [&](const Series& series) {
    return mb / *std::min_element(series.seconds.begin(), series.seconds.end());
  };
  std::printf("body: %.0f MB over loopback, %d rounds\n", mb, rounds);
  std::printf("%-28s %9s %9s  (MB/s)\n", "", "median", "best");
  for (const Series* series : {&facility, &to_null, &to_file}) {
    std::printf("%-28s %9.1f %9.1f\n", series->name, rate(*series), best(*series));
  }
  // Each round's downloads run back to back, so their ratio is the least
  // disturbed by the load of the machine.
  for (const Series* curl : {&to_null, &to_file}) {
    std::vector<double> paired;
    for (size_t i = 0; i < facility.seconds.size(); ++i) paired.push_back(curl->seconds[i] / facility.seconds[i]);
    std::printf("facility / %s: of medians %.2f, median of rounds %.2f (goal >= 0.90)\n", curl->name,
                rate(facility) / rate(*curl), median(paired));
  }
  return 0;
}
