// One job from download to the printer's answer: routing, status calls, the
// printer request and the outcome.

#include "client/job_execution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "agent_fakes.h"
#include "support/compression.h"
#include "client/agent_runner.h"

namespace marrowfen::client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using marrowfen::testing::AgentScope;
using marrowfen::testing::FakePrinter;
using marrowfen::testing::FakeService;
using marrowfen::testing::sha256_hex;

// Emptiness is tested before conversion: null, false, the number 0, empty text, an empty array and
// a missing key give "1", whereas 0.5 is not empty and truncates to "0", as does the text "0".
// Numbers lose their fraction towards zero, so 2.9 gives "2" and -2.9 gives "-2". Texts are
// trimmed and lose a plus sign and leading zeros.
TEST(Copies, ConvertedToAWholeNumber) {
  struct Case {
    Json copies;
    // Compared as text because the 30-digit case does not fit a 64-bit integer and has to come
    // through digit for digit.
    const char* sent;
  };
  const Case cases[] = {
      {nullptr, "1"},  {false, "1"},   {0, "1"},        {"", "1"},         {Json::array(), "1"},
      {true, "1"},     {3, "3"},       {2.9, "2"},      {-2.9, "-2"},      {0.5, "0"},
      {"0", "0"},      {" +7 ", "7"},  {"-2", "-2"},    {"\t012\n", "12"}, {-4, "-4"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(copies_parameter({{"copies", c.copies}}), c.sent) << c.copies.dump();
  }
  // A job without the key is treated like one whose value is null.
  EXPECT_EQ(copies_parameter(Json::object()), "1");
  // Text is stricter than numbers: "2.5" is refused, although the number 2.9 above is truncated. A
  // non-empty array or object is refused too, while the empty array counts as no value.
  for (Json bad : {Json("2.5"), Json("two"), Json("+"), Json("1 2"), Json::array({1}), Json({{"n", 1}})}) {
    EXPECT_THROW(copies_parameter({{"copies", bad}}), ValueError) << bad.dump();
  }
}

// Options with an empty value are left out of the query: page_range "" or 0 adds nothing, and
// neither does a null printer or one that has a key but no name. An empty or missing filename
// becomes label.pdf. In the query a space turns into "+", "/" into %2F and É into its two UTF-8
// bytes, %C3%89.
TEST(SubmitToPrinter, SendsThePdfWithTheJobsOptionsAndNoProgramHeaders) {
  FakePrinter printer;
  struct Case {
    Json job;
    std::string target;
    std::string file_name;
  };
  const Case cases[] = {
      {{{"copies", 2}, {"page_range", "1-3"}, {"printer", {{"name", "Front Desk/A"}}}, {"filename", "a b.pdf"}},
       "/print?copies=2&page_range=1-3&printer_name=Front+Desk%2FA",
       "a b.pdf"},
      {{{"page_range", ""}, {"printer", nullptr}}, "/print?copies=1", "label.pdf"},
      {{{"printer", {{"external_key", "k"}}}, {"page_range", 0}, {"filename", ""}}, "/print?copies=1", "label.pdf"},
      {{{"printer", {{"name", "Étiquette"}}}}, "/print?copies=1&printer_name=%C3%89tiquette", "label.pdf"},
  };
  // The length is given because the text holds a NUL: built from the bare literal, the string
  // would end after "%PDF-1.4" and the comparison of binary content would prove little.
  const std::string pdf("%PDF-1.4\0\xff\n%%EOF", 16);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job.dump());
    // The two extra slashes check that the endpoint is joined cleanly: the targets above begin
    // with a single "/print".
    auto outcome = submit_to_printer(read_job(c.job), pdf, printer.endpoint() + "//");
    EXPECT_EQ(outcome, (SubmissionOutcome{JobStatus::succeeded, "{\"ok\": true}"}));
    // The printer is shared by the cases and its submissions add up, so the last one belongs to
    // this case.
    auto sent = printer.submissions().back();
    EXPECT_EQ(sent.target, c.target);
    EXPECT_EQ(sent.parts, 1u);
    EXPECT_EQ(sent.field_name, "file");
    EXPECT_EQ(sent.file_name, c.file_name);
    EXPECT_EQ(sent.content_type, "application/pdf");
    EXPECT_EQ(sent.content, pdf);
    EXPECT_EQ(sent.headers.count("Authorization"), 0u);
    EXPECT_THAT(sent.headers["User-Agent"], ::testing::Not(HasSubstr("MarrowfenConnect")));
  }
}

// Three outcomes are told apart. A 2xx answer succeeds, with the body as the detail. An error
// status fails, with the code in the detail. Silence after the upload is "unknown", because the
// printer may already have taken the job and neither success nor failure can be claimed.
TEST(SubmitToPrinter, OutcomeFollowsThePrintersAnswer) {
  FakePrinter printer;
  const std::string long_text(1500, 'x');
  std::string accented;
  for (int i = 0; i < 1200; ++i) accented += "\xc3\xa9";   // é, two bytes each
  // 1200 characters take 2400 bytes and the expected cut keeps 1000 characters in 2000 bytes. A
  // cut counted in bytes would keep just 500 of them.
  std::string expected_accented;
  for (int i = 0; i < 1000; ++i) expected_accented += "\xc3\xa9";

  // The silent printer holds its answer until the test ends.
  std::promise<void> let_go;
  // Nothing sets the promise. Its destructor makes the shared state ready, which wakes the waiting
  // handler. It has to be declared after the printer, so that it is destroyed first and the fake
  // server is not left shutting down around a handler that still waits.
  std::shared_future<void> held = let_go.get_future().share();
  const http::Timeout usual{SUBMIT_CONNECT_TIMEOUT, SUBMIT_READ_TIMEOUT};

  struct Case {
    const char* name;
    std::function<void(httplib::Response&)> answer;
    std::string status;
    // A function rather than a text, since some details are compared whole and others just by a
    // part or a beginning.
    std::function<void(const std::string&)> check_detail;
    http::Timeout timeout;
  };
  const Case cases[] = {
      {"200 with a short body", [](httplib::Response& r) { r.set_content("queued", "text/plain"); }, "succeeded",
       [](const std::string& d) { EXPECT_EQ(d, "queued"); }, usual},
      {"202 with an empty body", [](httplib::Response& r) { r.status = 202; }, "succeeded",
       [](const std::string& d) { EXPECT_EQ(d, ""); }, usual},
      {"long body cut to 1000 characters",
       [&](httplib::Response& r) { r.set_content(long_text, "text/plain"); }, "succeeded",
       [&](const std::string& d) { EXPECT_EQ(d, long_text.substr(0, 1000)); }, usual},
      {"characters, not bytes, are counted",
       [&](httplib::Response& r) { r.set_content(accented, "text/plain; charset=utf-8"); }, "succeeded",
       [&](const std::string& d) { EXPECT_EQ(d, expected_accented); }, usual},
      {"500", [](httplib::Response& r) { r.status = 500; r.set_content("jam", "text/plain"); }, "failed",
       [](const std::string& d) { EXPECT_THAT(d, HasSubstr("500")); }, usual},
      {"404", [](httplib::Response& r) { r.status = 404; }, "failed",
       [](const std::string& d) { EXPECT_THAT(d, HasSubstr("404")); }, usual},
      // Only this one needs a short read time-out.
      {"silent after the upload",
       [held](httplib::Response& r) {
         // The wait far exceeds this case's read time-out of 0.5 seconds, so the client gives up
         // first. The 30 seconds are an upper limit for the handler.
         held.wait_for(std::chrono::seconds(30));
         r.set_content("late", "text/plain");
       },
       "unknown", [](const std::string& d) { EXPECT_THAT(d, StartsWith("Printer response timed out after submission: ")); },
       http::Timeout{5, 0.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    printer.answer_with(c.answer);
    auto outcome = submit_to_printer(read_job(Json::object()), "%PDF", printer.endpoint(), nullptr, c.timeout);
    EXPECT_EQ(job_status_text(outcome.status), c.status);
    c.check_detail(outcome.detail);
  }
}

// A chunked answer that writes `piece` every `period` until `total` bytes have
// gone or the peer stops reading; `written` counts what went out.
void stream(httplib::Response& res, std::string piece, std::chrono::milliseconds period, size_t total,
            std::shared_ptr<std::atomic<size_t>> written = std::make_shared<std::atomic<size_t>>(0)) {
  // The server calls this provider repeatedly, with the number of bytes written so far as the
  // offset. The captures are copies because the calls come after stream() has returned.
  res.set_chunked_content_provider("application/octet-stream", [=](size_t offset, httplib::DataSink& sink) {
    if (offset >= total) {
      // done() ends the chunked body. Without it, returning true would have the provider called
      // again at the same offset.
      sink.done();
      return true;
    }
    // The pause comes before the write, so even the first piece arrives one period late.
    std::this_thread::sleep_for(period);
    // A failed write means the peer has gone. Returning false abandons the answer, and the piece
    // is left out of the count.
    if (!sink.write(piece.data(), piece.size())) return false;
    *written += piece.size();
    return true;
  });
}

// Each case strains a different limit: the size after decompression, the size on the wire and the
// total time. Running into a size limit still counts as success, because the status was good and
// the detail needs just the first 1000 characters. Running out of total time fails the job.
TEST(SubmitToPrinter, PrintersAnswerIsReadOnlyUpToItsBound) {
  FakePrinter printer;
  // 64 MiB of 'a' in about 64 KiB of gzip.
  const std::string bomb = marrowfen::testing::gzip(std::string(64 << 20, 'a'));
  // Atomic because the server's thread adds to it while the test's thread reads it, and shared so
  // that it lives as long as the provider that counts.
  auto written = std::make_shared<std::atomic<size_t>>(0);
  struct Case {
    const char* name;
    std::function<void(httplib::Response&)> answer;
    http::Timeout timeout;
    std::string status;
    std::string detail_start;
  };
  const Case cases[] = {
      {"compressed bomb",
       [&](httplib::Response& r) {
         // The body is already compressed, so the header is set by hand. It goes out although the
         // request asks for no compression, which makes the client cope with a printer that
         // ignores the request.
         r.set_header("Content-Encoding", "gzip");
         r.set_content(bomb, "text/plain");
       },
       http::Timeout{5, 5}, "succeeded", std::string(1000, 'a')},
      {"endless answer",
       [&](httplib::Response& r) { stream(r, std::string(64 << 10, 'b'), std::chrono::milliseconds(0), 64 << 20, written); },
       http::Timeout{5, 5}, "succeeded", std::string(1000, 'b')},
      // A byte every 50 ms for 5 s keeps each wait short; the total time-out ends it.
      {"trickling answer", [](httplib::Response& r) { stream(r, "x", std::chrono::milliseconds(50), 100); },
       http::Timeout{5, 5, 0.3}, "failed", "The answer to POST "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    printer.answer_with(c.answer);
    auto outcome = submit_to_printer(read_job(Json::object()), "%PDF", printer.endpoint(), nullptr, c.timeout);
    EXPECT_EQ(job_status_text(outcome.status), c.status);
    EXPECT_THAT(outcome.detail, StartsWith(c.detail_start));
    // The printer is asked not to compress its answer.
    EXPECT_EQ(printer.submissions().back().headers["Accept-Encoding"], "identity");
  }
  // Reading stopped near the bound: what went out is the bound and what the
  // sockets between hold, far from the whole answer.
  EXPECT_LT(written->load(), size_t{32} << 20);
}

TEST(SubmitToPrinter, UnreachablePrinterFails) {
  // A port that was just free: nothing listens there.
  int port;
  {
    // The probe lives just for this block: its destructor closes the port before the submission
    // tries to connect.
    marrowfen::testing::LoopbackServer probe([](httplib::Server&) {});
    port = probe.port();
  }
  auto outcome = submit_to_printer(read_job(Json::object()), "%PDF", "http://127.0.0.1:" + std::to_string(port));
  // No connection was made, so the printer cannot have the PDF and the outcome is "failed" rather
  // than "unknown".
  EXPECT_EQ(job_status_text(outcome.status), std::string("failed"));
  EXPECT_FALSE(outcome.detail.empty());
}

// _run_job with a fixed printer listing and loopback service and printer.
struct JobRun {
  // Enrolling in the initializer list needs a service that is already running, which the order of
  // the members below provides. The file is stored under the name that job() links to.
  JobRun()
      : client(std::make_shared<MarrowfenClient>(service.enrol())),
        runner(std::make_shared<AgentRunner>(client, std::make_shared<discovery::PrinterDiscovery>())) {
    service.put_file("label.pdf", pdf);
  }
  discovery::Printer printer_named(const std::string& name, const std::string& endpoint) const {
    // As if announced from this computer, where the fake printers listen.
    return {endpoint + "|" + name, name, endpoint, "4x6", true, 0, "bench", "127.0.0.1"};
  }
  // Builds a job that downloads and verifies, then lays `extra` over it, replacing or adding keys.
  // A null value is stored as null and does not remove the key, so tests that need a key to be
  // missing erase it themselves.
  Json job(Json extra = Json::object()) const {
    Json job = {{"id", 12}, {"download_url", service.file_url("label.pdf")}, {"sha256", sha256_hex(pdf)}};
    for (auto& [key, value] : extra.items()) job[key] = value;
    return job;
  }

  // The order of the members matters. The service is constructed before the client that enrols
  // with it, and destruction runs backwards, so runner and client are gone before the servers and
  // the log capture.
  AgentScope scope;
  FakeService service;
  FakePrinter alpha, beta;
  // The explicit length keeps the bytes after the NUL. The stored file and the expected digest are
  // both taken from this member, so they agree unless a test overrides one.
  const std::string pdf = std::string("%PDF-1.4\n1 0 obj\n\0\x01\x02 label\n%%EOF\n", 32);
  std::shared_ptr<MarrowfenClient> client;
  std::shared_ptr<AgentRunner> runner;
};

// The order shows in the status calls. Routing and download problems produce a single "failed", so
// both are settled before "printing" is reported; the submission comes after that report and its
// result is the second call. A key that matches no printer fails the job instead of falling back
// to the first one.
TEST(RunJob, RoutesReportsAndSubmits) {
  using Statuses = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    Json extra;
    bool no_printers;
    int alpha_status;              // answer of printer Alpha
    // An inner list holds job id, status word and detail. The detail "*500*" is a marker meaning
    // that the text has to contain 500.
    Statuses statuses;             // status calls for job 12
    size_t alpha_gets, beta_gets;  // submissions each printer receives
    std::string last_line;
    // INFO for a success, WARNING when the printer turned the job down, ERROR when the job did not
    // get as far as a printer.
    int last_level;
  };
  const Case cases[] = {
      {"no printer named: the first of the listing", {}, false, 200,
       {{"12", "printing", "Submitting to Alpha"}, {"12", "succeeded", "done"}}, 1, 0,
       "Print job 12 finished with status succeeded: done", log::INFO},
      {"printer null", {{"printer", nullptr}}, false, 200,
       {{"12", "printing", "Submitting to Alpha"}, {"12", "succeeded", "done"}}, 1, 0,
       "Print job 12 finished with status succeeded: done", log::INFO},
      {"routed by key", {{"printer", {{"external_key", "BETA_KEY"}, {"name", "Beta"}}}}, false, 200,
       {{"12", "printing", "Submitting to Beta"}, {"12", "succeeded", "done"}}, 0, 1,
       "Print job 12 finished with status succeeded: done", log::INFO},
      {"unknown key: no fallback", {{"printer", {{"external_key", "elsewhere|Gamma"}}}}, false, 200,
       {{"12", "failed", "The selected local printer is unavailable."}}, 0, 0,
       "Print job 12 failed: the selected local printer is unavailable.", log::ERROR},
      {"no printers at all", {}, true, 200,
       {{"12", "failed", "The selected local printer is unavailable."}}, 0, 0,
       "Print job 12 failed: the selected local printer is unavailable.", log::ERROR},
      {"checksum mismatch", {{"sha256", std::string(64, 'a')}}, false, 200,
       {{"12", "failed", "Downloaded PDF checksum does not match the print job."}}, 0, 0,
       "Failed to download print job 12.", log::ERROR},
      {"digest in upper case", {{"sha256", "UPPER"}}, false, 200,
       {{"12", "failed", "Downloaded PDF checksum does not match the print job."}}, 0, 0,
       "Failed to download print job 12.", log::ERROR},
      {"missing sha256", {{"sha256", nullptr}}, false, 200, {{"12", "failed", "'sha256'"}}, 0, 0,
       "Failed to download print job 12.", log::ERROR},
      {"printer answers 500", {}, false, 500,
       {{"12", "printing", "Submitting to Alpha"}, {"12", "failed", "*500*"}}, 1, 0,
       "Print job 12 finished with status failed: *500*", log::WARNING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case, so that statuses, submissions and log records start empty and can
    // be counted.
    JobRun run;
    run.alpha.answer_with([&](httplib::Response& r) {
      r.status = c.alpha_status;
      r.set_content("done", "text/plain");
    });
    run.beta.answer_with([](httplib::Response& r) { r.set_content("done", "text/plain"); });
    std::vector<discovery::Printer> printers;
    if (!c.no_printers) {
      printers = {run.printer_named("Alpha", run.alpha.endpoint()), run.printer_named("Beta", run.beta.endpoint())};
      // The default key contains the port, which the table cannot know in advance, so Beta gets a
      // fixed one.
      printers[1].external_key = "BETA_KEY";
    }
    Json job = run.job(c.extra);
    // In the table a null sha256 stands for a missing key. The expected detail is then the quoted
    // name of that key.
    if (job.contains("sha256") && job["sha256"].is_null()) job.erase("sha256");
    run.runner->_run_job(read_job(job), printers);

    auto statuses = run.service.statuses();
    // Fatal on purpose: the loop indexes both lists with the same i and would run past the end of
    // the shorter one.
    ASSERT_EQ(statuses.size(), c.statuses.size());
    for (size_t i = 0; i < statuses.size(); ++i) {
      // Checked separately because the marker branch below looks at the detail alone.
      EXPECT_EQ(statuses[i][1], c.statuses[i][1]);
      if (c.statuses[i][2] == "*500*") {
        EXPECT_THAT(statuses[i][2], HasSubstr("500"));
      } else {
        EXPECT_EQ(statuses[i], c.statuses[i]);
      }
    }
    EXPECT_EQ(run.alpha.submissions().size(), c.alpha_gets);
    EXPECT_EQ(run.beta.submissions().size(), c.beta_gets);
    for (auto& sent : run.alpha.submissions()) EXPECT_EQ(sent.content, run.pdf);

    auto lines = run.scope.capture.records();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, c.last_level);
    if (c.last_line.find("*500*") != std::string::npos) {
      EXPECT_THAT(lines.back().message, StartsWith("Print job 12 finished with status failed: "));
    } else {
      EXPECT_EQ(lines.back().message, c.last_line);
    }
  }
}

// A printer announced by another host whose address leads to this computer (a
// host name that resolves to a loopback address does): the connection is
// judged by the address it reached, and the PDF goes nowhere.
TEST(RunJob, PrinterWhoseAddressLeadsToThisComputerIsSentNothing) {
  JobRun run;
  discovery::Printer alpha = run.printer_named("Alpha", run.alpha.endpoint());
  // The endpoint is still loopback; just the claimed origin differs from the printers of the other
  // tests, which are accepted at the same kind of address. The refusal therefore depends on the
  // origin and the address reached together.
  alpha.source_address = "10.0.0.7";
  run.runner->_run_job(read_job(run.job()), {alpha});

  const auto statuses = run.service.statuses();
  // "printing" has been reported by then, since the address is known only once the connection is
  // made.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], (std::vector<std::string>{"12", "printing", "Submitting to Alpha"}));
  EXPECT_EQ(statuses[1][1], "failed");
  EXPECT_THAT(statuses[1][2], HasSubstr("reached 127.0.0.1"));
  EXPECT_THAT(statuses[1][2], HasSubstr("(this one came from 10.0.0.7)"));
  EXPECT_TRUE(run.alpha.submissions().empty());
  EXPECT_EQ(run.scope.capture.records().back().message, "Print job 12 finished with status failed: " + statuses[1][2]);
}

// A failed download is handled inside _run_job: it reports and logs the failure and returns
// normally. An exception escaping here would fail the test.
TEST(RunJob, DownloadFailuresFailOnlyThatJob) {
  for (int status : {401, 404, 503}) {
    JobRun run;
    run.service.on("file", [&](const httplib::Request&, httplib::Response& r) { r.status = status; });
    run.runner->_run_job(read_job(run.job()), {run.printer_named("Alpha", run.alpha.endpoint())});
    auto statuses = run.service.statuses();
    // A single status: "printing" is not reported before the PDF has arrived.
    ASSERT_EQ(statuses.size(), 1u) << status;
    EXPECT_EQ(statuses[0][1], "failed");
    EXPECT_THAT(statuses[0][2], HasSubstr(std::to_string(status)));
    EXPECT_TRUE(run.alpha.submissions().empty());
    auto lines = run.scope.capture.records();
    EXPECT_EQ(lines.back().message, "Failed to download print job 12.");
    // The log message names just the job, so the cause has to be in the attached exception text. A
    // record without one reads as empty and fails the check.
    EXPECT_FALSE(lines.back().exc_text.value_or("").empty());
  }
}

TEST(RunJob, PlainHttpDownloadFromAnotherHostFailsTheJobWithoutSendingTheToken) {
  JobRun run;
  // Were the download sent, it would reach the printer's loopback address as
  // a proxy request, and nothing leaves this computer; the service is reached directly.
  marrowfen::testing::ScopedEnv http_proxy("http_proxy", run.beta.endpoint());
  // Both spellings, which are one variable on Windows.
  marrowfen::testing::ScopedEnv no_proxy("no_proxy", "127.0.0.1");
  marrowfen::testing::ScopedEnv no_proxy_upper("NO_PROXY", "127.0.0.1");
  // Names under .example are reserved and belong to no real host.
  run.runner->_run_job(read_job(run.job({{"download_url", "http://files.example/label.pdf"}})),
                       {run.printer_named("Alpha", run.alpha.endpoint())});
  // The detail is the fixed refusal text, not a connection error, and no "printing" report comes
  // before it.
  EXPECT_EQ(run.service.statuses(),
            (std::vector<std::vector<std::string>>{{"12", "failed", DOWNLOAD_NEEDS_HTTPS}}));
  EXPECT_TRUE(run.alpha.submissions().empty());
  EXPECT_TRUE(run.beta.submissions().empty());
  EXPECT_EQ(run.scope.capture.records().back().message, "Failed to download print job 12.");
}

TEST(RunJob, DownloadOverItsBoundsFailsOnlyThatJob) {
  struct Case {
    const char* name;
    std::function<void(httplib::Response&)> answer;
    std::string detail_part;
  };
  const Case cases[] = {
      // The body is held back: only the announcement can fail the download.
      {"announced larger than the cap",
       [](httplib::Response& r) {
         // Announces 2 MiB, twice the cap, but writes nothing. The loop waits up to 5 seconds (100
         // times 50 ms) and stops early once the client hangs up. Returning false then breaks off
         // the answer.
         r.set_content_provider(size_t{2} << 20, "application/pdf", [](size_t, size_t, httplib::DataSink& sink) {
           for (int i = 0; i < 100 && sink.is_writable(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
           return false;
         });
       },
       "is larger than the limit of 1 MiB"},
      // Without the cap it would be held whole, then fail its digest.
      {"endless download",
       [](httplib::Response& r) { stream(r, std::string(64 << 10, 'p'), std::chrono::milliseconds(0), size_t{64} << 20); },
       "is larger than the limit of 1 MiB"},
      {"trickling download", [](httplib::Response& r) { stream(r, "p", std::chrono::milliseconds(50), 100); },
       "within the total time-out of 0.3 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobRun run;
    // Small bounds of 1 MiB and 0.3 seconds keep the test short. Sixteen pieces of 64 KiB reach
    // the cap and the next one passes it. The trickle sends about six bytes in 0.3 seconds and 100
    // at most, so just the time can stop it.
    run.client->download_bounds() = DownloadBounds{size_t{1} << 20, 0.3};
    run.service.on("file", [&](const httplib::Request&, httplib::Response& r) { c.answer(r); });
    run.runner->_run_job(read_job(run.job()), {run.printer_named("Alpha", run.alpha.endpoint())});
    auto statuses = run.service.statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0][1], "failed");
    // The text matters as much as the failure: it shows which bound ended the download, as both
    // apply in each case.
    EXPECT_THAT(statuses[0][2], HasSubstr(c.detail_part));
    EXPECT_TRUE(run.alpha.submissions().empty());
    EXPECT_EQ(run.scope.capture.records().back().message, "Failed to download print job 12.");
  }
}

// Unlike a failed download, a malformed job ends with an exception. The service is told first if
// the job has an id; without one there is nothing to report against. Bad copies are noticed when
// the request is built, after "printing" was reported, hence two statuses there.
TEST(RunJob, MalformedJobsEndTheRunWithoutReachingAPrinter) {
  struct Case {
    const char* name;
    Json extra;
    bool drop_id;
    std::vector<std::string> statuses;   // status words the service receives
  };
  const Case cases[] = {
      // The service hears that the job failed, so it is not left waiting for it.
      {"printer is a text", {{"printer", "Alpha"}}, false, {"failed"}},
      {"printer is an array", {{"printer", Json::array({1})}}, false, {"failed"}},
      {"printer is a number", {{"printer", 4}}, false, {"failed"}},
      {"printer is a number and the job has no id", {{"printer", 4}}, true, {}},
      {"copies not a whole number", {{"copies", "two"}}, false, {"printing", "failed"}},
      {"no id", {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobRun run;
    Json job = run.job(c.extra);
    if (c.drop_id) job.erase("id");
    std::string failure;
    try {
      run.runner->_run_job(read_job(job), {run.printer_named("Alpha", run.alpha.endpoint())});
      ADD_FAILURE() << "the job did not fail";
    } catch (const std::exception& e) {
      // Kept to compare with the detail that the service received.
      failure = e.what();
    }
    std::vector<std::string> words;
    for (auto& s : run.service.statuses()) words.push_back(s[1]);
    EXPECT_EQ(words, c.statuses);
    // A failed job is reported with the description of what ended the run.
    if (!words.empty()) {
      EXPECT_EQ(run.service.statuses().back()[2], failure);
    }
    EXPECT_TRUE(run.alpha.submissions().empty());
  }
}

// The "printing" report is a condition for submitting: if the service does not accept it, the
// error leaves _run_job and the PDF stays unsent.
TEST(RunJob, FailedPrintingReportMeansNoSubmission) {
  JobRun run;
  run.service.on("status", [](const httplib::Request&, httplib::Response& r) { r.status = 503; });
  EXPECT_THROW(run.runner->_run_job(read_job(run.job()), {run.printer_named("Alpha", run.alpha.endpoint())}),
               http::RequestFailure);
  EXPECT_TRUE(run.alpha.submissions().empty());
  // One call in total: the refused report is not repeated, and no "failed" report follows it.
  EXPECT_EQ(run.service.calls_to("/status").size(), 1u);
}

}  // namespace
}  // namespace marrowfen::client
