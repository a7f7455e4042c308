// One job's road with the job journal: what each road leaves in it, the post
// on the disk before the printer has the PDF, a job handed out again, and a
// journal that cannot be written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agent_fakes.h"
#include "client/job_execution.h"
#include "journal/job_journal.h"
#include "journal/recording_medium.h"

namespace marrowfen::client {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using marrowfen::testing::AgentScope;
using marrowfen::testing::FakePrinter;
using marrowfen::testing::FakeService;
using marrowfen::testing::sha256_hex;
using Statuses = std::vector<std::vector<std::string>>;

// One job's road over loopback fakes, its journal in the scope's state
// directory behind a medium that writes down every call.
struct JournalRun {
  JournalRun()
      : config(service.enrol()),
        client(std::make_shared<MarrowfenClient>(config)),
        journal(journal::JobJournal::open(
            std::make_unique<testing::RecordingMedium>(journal::file_medium(scope.journal_dir(), key()), medium),
            key())),
        reports(client, system_clock(), journal) {
    service.put_file("label.pdf", pdf);
    opened = medium->calls.size();
  }
  std::string key() const { return config.credential_key(); }
  std::filesystem::path journal_file() const { return scope.journal_dir() / journal::journal_file_name(key()); }
  discovery::Printer printer() const {
    return {alpha.endpoint() + "|Alpha", "Alpha", alpha.endpoint(), "4x6", true, 0, "bench", "127.0.0.1"};
  }
  Json job(Json extra = Json::object()) const {
    Json job = {{"id", 12}, {"download_url", service.file_url("label.pdf")}, {"sha256", sha256_hex(pdf)}};
    for (auto& [key, value] : extra.items()) job[key] = value;
    return job;
  }
  void execute(const Json& job, std::vector<discovery::Printer> printers) {
    execute_job(*client, reports, read_job(job), printers, stop.token());
  }
  void execute(const Json& job) { execute(job, {printer()}); }
  // The medium's calls since the journal was opened.
  std::vector<std::string> road_calls() const {
    return std::vector<std::string>(medium->calls.begin() + static_cast<std::ptrdiff_t>(opened), medium->calls.end());
  }

  AgentScope scope;
  FakeService service;
  FakePrinter alpha;
  const std::string pdf = "%PDF-1.4 label";
  config::AgentConfig config;
  std::shared_ptr<MarrowfenClient> client;
  std::shared_ptr<testing::RecordingMedium::Log> medium = std::make_shared<testing::RecordingMedium::Log>();
  std::shared_ptr<journal::JobJournal> journal;
  JobReports reports;
  StopSource stop;
  std::size_t opened = 0;
};

// Each road leaves the steps it took, and the one record that waits for the
// disk is the post, before the printer sees a byte: the printer's handler
// finds it in the file.
TEST(JobRoadJournal, EachRoadLeavesItsStepsAndThePostIsOnTheDiskFirst) {
  struct Case {
    const char* name;
    Json extra;
    bool no_printer;
    int printer_status;
    int printing_status;   // the service's answer to `printing`
    int final_status;      // to the final status
    std::vector<std::string> calls;
    std::vector<std::string> pending;   // outcomes owed afterwards
  };
  // The post is made durable while `printing` is reported.
  const std::vector<std::string> posted = {"append received 12", "append posting 12", "sync", "append printing 12"};
  auto then = [&](std::vector<std::string> more) {
    std::vector<std::string> all = posted;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const Case cases[] = {
      {"printed", {}, false, 200, 200, 200, then({"append outcome 12", "append taken 12"}), {}},
      {"the printer refused it", {}, false, 500, 200, 200, then({"append outcome 12", "append taken 12"}), {}},
      // Kept for a later pass, and made durable at once.
      {"the final status met an outage", {}, false, 200, 200, 503, then({"append outcome 12", "sync"}), {"12"}},
      // The service heard it and decided: nothing is owed.
      {"the final status refused", {}, false, 200, 200, 409, then({"append outcome 12", "append given_up 12"}), {}},
      // The next start sends it.
      {"the final status met a 401", {}, false, 200, 200, 401, then({"append outcome 12"}), {"12"}},
      {"the download failed", {{"sha256", std::string(64, '0')}}, false, 200, 200, 200,
       {"append received 12", "append outcome 12", "append taken 12"}, {}},
      {"no printer", {}, true, 200, 200, 200, {"append received 12", "append outcome 12", "append taken 12"}, {}},
      // Never posted: handed out again, it is printed.
      {"printing refused", {}, false, 200, 503, 200,
       {"append received 12", "append posting 12", "sync", "append withdrawn 12"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JournalRun run;
    std::atomic<bool> posting_on_disk = false;
    const std::filesystem::path file = run.journal_file();
    run.alpha.answer_with([&, file](httplib::Response& r) {
      posting_on_disk = marrowfen::testing::read_file(file).find(R"("kind": "posting", "job": "12")") !=
                        std::string::npos;
      r.status = c.printer_status;
      r.set_content("printed", "text/plain");
    });
    run.service.on("status", [&](const httplib::Request& req, httplib::Response& r) {
      r.status = Json::parse(req.body)["status"] == "printing" ? c.printing_status : c.final_status;
      r.set_content("{}", "application/json");
    });
    try {
      run.execute(run.job(c.extra), c.no_printer ? std::vector<discovery::Printer>{} : std::vector{run.printer()});
    } catch (const http::RequestFailure&) {
    }

    EXPECT_THAT(run.road_calls(), ElementsAreArray(c.calls));
    if (!run.alpha.submissions().empty()) EXPECT_TRUE(posting_on_disk);
    std::vector<std::string> pending;
    for (const auto& owed : run.journal->pending_outcomes()) pending.push_back(owed.job_id);
    EXPECT_EQ(pending, c.pending);
    EXPECT_EQ(run.journal->lookup("12").state == journal::JournalLookup::State::never_posted,
              run.alpha.submissions().empty());
  }
}

// The service hands a job out again (its agent went away, it never heard an
// outcome): only a job that never reached a printer goes to one again; the
// others are answered from the journal, without `printing`.
TEST(JobRoadJournal, AJobHandedOutAgainReachesAPrinterOnlyIfItNeverDid) {
  struct Case {
    const char* name;
    int steps;               // of the earlier road: received, printing, posting, outcome, taken
    std::string outcome;     // of the earlier road, when it got that far
    size_t submissions;
    Statuses statuses;
    std::string line;        // the INFO line that says why, when it is not printed
  };
  const std::string again = "Print job 12 reached Alpha before; it is not printed again, and its recorded outcome ";
  const Case cases[] = {
      {"never seen", 0, "", 1, {{"12", "printing", "Submitting to Alpha"}, {"12", "succeeded", "printed"}}, ""},
      {"received", 1, "", 1, {{"12", "printing", "Submitting to Alpha"}, {"12", "succeeded", "printed"}}, ""},
      {"printing reported", 2, "", 1, {{"12", "printing", "Submitting to Alpha"}, {"12", "succeeded", "printed"}},
       ""},
      {"posted, the printer never answered", 3, "", 0, {{"12", "unknown", journal::STOPPED_BEFORE_ANSWER}},
       "Print job 12 reached Alpha before and the printer's answer never came; it is not printed again and is "
       "reported unknown."},
      {"posted and printed", 4, "succeeded", 0, {{"12", "succeeded", "done before"}}, again + "(succeeded) is reported."},
      {"posted and failed", 4, "failed", 0, {{"12", "failed", "done before"}}, again + "(failed) is reported."},
      {"posted, printed and taken", 5, "succeeded", 0, {{"12", "succeeded", "done before"}},
       again + "(succeeded) is reported."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JournalRun run;
    run.alpha.answer_with([](httplib::Response& r) { r.set_content("printed", "text/plain"); });
    journal::JobJournal& earlier = *run.journal;
    if (c.steps >= 1) earlier.received("12");
    if (c.steps >= 2) earlier.printing_reported("12", "Alpha");
    if (c.steps >= 3) earlier.about_to_post("12", "Alpha", run.alpha.endpoint());
    if (c.steps >= 4) earlier.outcome("12", c.outcome, "done before");
    if (c.steps >= 5) earlier.taken("12");

    run.execute(run.job());

    EXPECT_EQ(run.alpha.submissions().size(), c.submissions);
    EXPECT_EQ(run.service.statuses(), c.statuses);
    if (!c.line.empty()) EXPECT_TRUE(run.scope.capture.contains(c.line, log::INFO));
    EXPECT_TRUE(run.journal->pending_outcomes().empty());
    // Handed out once more, it still never reaches a printer a second time.
    run.execute(run.job());
    EXPECT_EQ(run.alpha.submissions().size(), std::min<size_t>(c.submissions, 1));
  }
}

// A journal that cannot be written (its directory cannot be made) keeps the
// jobs in memory: they print, it says so once, and a job handed out again in
// this run is still not printed twice.
TEST(JobRoadJournal, AJournalThatCannotBeWrittenStillPrints) {
  AgentScope scope;
  FakeService service;
  FakePrinter alpha;
  marrowfen::testing::write_file(scope.dir / "not-a-directory", "");
  const config::AgentConfig config = service.enrol();
  auto journal = journal::JobJournal::open(scope.dir / "not-a-directory" / "state", config.credential_key());
  auto client = std::make_shared<MarrowfenClient>(config);
  JobReports reports(client, system_clock(), journal);
  const std::string pdf = "%PDF-1.4 label";
  service.put_file("label.pdf", pdf);
  const PrintJob job =
      read_job({{"id", 12}, {"download_url", service.file_url("label.pdf")}, {"sha256", sha256_hex(pdf)}});
  const discovery::Printer printer{alpha.endpoint() + "|Alpha", "Alpha", alpha.endpoint(), "", true, 0, "",
                                   "127.0.0.1"};

  execute_job(*client, reports, job, {printer}, {});
  execute_job(*client, reports, job, {printer}, {});

  EXPECT_EQ(alpha.submissions().size(), 1u);
  EXPECT_EQ(service.statuses().size(), 3u);
  EXPECT_FALSE(journal->health().on_disk);
  EXPECT_FALSE(journal->health().problem.empty());
  const auto warnings = scope.capture.messages(log::WARNING);
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& line) { return line.rfind("The job journal ", 0) == 0; }),
            1);
}

}  // namespace
}  // namespace marrowfen::client
