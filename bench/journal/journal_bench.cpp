// Job journal costs on the disk the agent keeps its state on: one durable
// append of a journal line (write and fdatasync / FlushFileBuffers), one
// append that does not wait, the records of a whole job's road (one wait),
// opening a journal of 1,000 jobs, and a lookup in it.
//   journal_bench [--dir=DIRECTORY] [--benchmark_filter=...]
// DIRECTORY (default: a new one under $TMPDIR or /tmp, removed at the end) must
// be on the file system to measure: a tmpfs waits for no disk.

#include <sys/statfs.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "journal/job_journal.h"
#include "platform/fs/append_file.h"

namespace {

namespace fs = std::filesystem;
using namespace marrowfen;

fs::path bench_dir;
const std::string AGENT = "https://connect.marrowfen.example|42";

// A journal line of the size the agent writes before a post (about 150 bytes).
const std::string POSTING_LINE = journal::encode_line(
    Json{{"kind", "posting"}, {"job", "1048576"}, {"time", 1767225602.125}, {"printer", "Label Desk"},
         {"endpoint", "http://10.0.0.7:8100"}});

fs::path fresh(const std::string& name) {
  const fs::path path = bench_dir / name;
  fs::remove_all(path);
  fs::create_directories(path);
  return path;
}

void BM_DurableAppend(benchmark::State& state) {
  files::AppendFile file(fresh("durable") / "jobs.journal");
  for (auto _ : state) {
    file.append(POSTING_LINE);
    file.sync();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * POSTING_LINE.size()));
}
BENCHMARK(BM_DurableAppend)->UseRealTime();

void BM_AppendWithoutWaiting(benchmark::State& state) {
  files::AppendFile file(fresh("plain") / "jobs.journal");
  for (auto _ : state) file.append(POSTING_LINE);
}
BENCHMARK(BM_AppendWithoutWaiting)->UseRealTime();

// Everything a job adds: received, printing, the post (durable), the
// outcome and the status taken; now and then a rewrite, as the agent has.
void BM_JobRoad(benchmark::State& state) {
  auto journal = journal::JobJournal::open(fresh("road"), AGENT);
  long job = 0;
  for (auto _ : state) {
    const std::string id = std::to_string(++job);
    journal->received(id);
    journal->printing_reported(id, "Label Desk");
    journal->about_to_post(id, "Label Desk", "http://10.0.0.7:8100");
    journal->outcome(id, "succeeded", "printed");
    journal->taken(id);
  }
}
BENCHMARK(BM_JobRoad)->UseRealTime();

// A start: reading, checking and rewriting a journal of 1,000 jobs.
void BM_OpenThousandJobs(benchmark::State& state) {
  const fs::path dir = fresh("open");
  {
    auto journal = journal::JobJournal::open(dir, AGENT);
    for (int job = 1; job <= 1000; ++job) {
      const std::string id = std::to_string(job);
      journal->received(id);
      journal->about_to_post(id, "Label Desk", "http://10.0.0.7:8100");
      journal->outcome(id, "succeeded", "printed");
      journal->taken(id);
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(journal::JobJournal::open(dir, AGENT));
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(dir / journal::journal_file_name(AGENT)));
}
BENCHMARK(BM_OpenThousandJobs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LookupInThousandJobs(benchmark::State& state) {
  auto journal = journal::JobJournal::open(fresh("lookup"), AGENT);
  for (int job = 1; job <= 1000; ++job) journal->received(std::to_string(job));
  long n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(journal->lookup(std::to_string(++n % 1000 + 1)));
}
BENCHMARK(BM_LookupInThousandJobs);

std::string file_system_of(const fs::path& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return std::strerror(errno);
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53: return "ext2/3/4";
    case 0x01021994: return "tmpfs (waits for no disk)";
    case 0x9123683E: return "btrfs";
    case 0x58465342: return "xfs";
    case 0x794C7630: return "overlayfs";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "type 0x%lx", static_cast<unsigned long>(info.f_type));
      return hex;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  bool own_dir = true;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dir=", 6) == 0) {
      bench_dir = fs::path(argv[i] + 6) / ("journal-bench-" + std::to_string(::getpid()));
      own_dir = false;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (own_dir) {
    const char* tmp = std::getenv("TMPDIR");
    bench_dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("journal-bench-" + std::to_string(::getpid()));
  }
  fs::create_directories(bench_dir);
  std::printf("journal_bench: in %s (%s)\n", bench_dir.c_str(), file_system_of(bench_dir).c_str());
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(bench_dir);
  return 0;
}
