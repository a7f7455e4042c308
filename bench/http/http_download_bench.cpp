// Downloads a 50 MB body from a server on 127.0.0.1, alternately through the
// HTTP facility and through the curl command-line tool, and reports the median
// and best throughput of each and their ratios (facility / curl; the goal is >= 0.9).
//
//   http_download_bench [rounds=7] [megabytes=50]

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
double curl_seconds(const std::string& url, size_t expected) {
  const std::string command =
      "curl -s -o /dev/null --noproxy '*' -w '%{time_total} %{size_download}' '" + url + "'";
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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const size_t size = (argc > 2 ? std::max(1, std::atoi(argv[2])) : 50) * size_t{1} << 20;
  setenv("no_proxy", "*", 1);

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

  // One warm-up each, then alternate so that both see the same machine load.
  facility_seconds(url, size);
  curl_seconds(url, size);
  std::vector<double> facility, curl;
  for (int i = 0; i < rounds; ++i) {
    const double a = facility_seconds(url, size);
    const double b = curl_seconds(url, size);
    if (a <= 0 || b <= 0) {
      std::fprintf(stderr, "a download failed\n");
      server.stop();
      thread.join();
      return 1;
    }
    facility.push_back(a);
    curl.push_back(b);
  }
  server.stop();
  thread.join();

  const double mb = static_cast<double>(size) / (1 << 20);
  const double facility_rate = mb / median(facility);
  const double curl_rate = mb / median(curl);
  const double facility_best = mb / *std::min_element(facility.begin(), facility.end());
  const double curl_best = mb / *std::min_element(curl.begin(), curl.end());
  std::printf("body: %.0f MB over loopback, %d rounds\n", mb, rounds);
  std::printf("           median      best\n");
  std::printf("facility: %8.1f  %8.1f MB/s\n", facility_rate, facility_best);
  std::printf("curl CLI: %8.1f  %8.1f MB/s\n", curl_rate, curl_best);
  // Each round's two downloads run back to back, so their ratio is the least
  // disturbed by the load of the machine.
  std::vector<double> paired;
  for (size_t i = 0; i < facility.size(); ++i) paired.push_back(curl[i] / facility[i]);
  std::printf("ratio facility/curl: of medians %.2f, of bests %.2f, median of rounds %.2f (goal >= 0.90)\n",
              facility_rate / curl_rate, facility_best / curl_best, median(paired));
  return 0;
}
