// The built marrowfen-connect against the service and printer simulators, each
// in a network namespace of the test's own: pairing, discovery, printing, the
// failures a job can meet, outages, a run-ending answer, and the stop signals.
// The program is the Linux build, or the one MARROWFEN_E2E_LAUNCHER starts (the
// Windows build under Wine: see ProgramLauncher in netns_harness.h), so the same
// cases hold for both.

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "netns_harness.h"
#include "platform/json/json.h"
#include "support/private_kwallet.h"
#include "support/test_support.h"
#include "support/vault_support.h"

namespace marrowfen::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A small, valid one-page PDF with a text label; offsets in the cross-reference
// table are computed, so readers accept it.
std::string sample_pdf(const std::string& text) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 288 432] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string stream = "BT /F1 24 Tf 36 380 Td (" + text + ") Tj ET";
  objects[3] = "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream";
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

class AgentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    MARROWFEN_REQUIRE_NETNS();
    // Under Wine the token goes to the prefix's Credential Manager.
    if (!program.under_wine()) MARROWFEN_REQUIRE_SYSTEM_VAULT();
    network = std::make_unique<marrowfen::testing::NetnsPair>(network_options());
    program.prepare(network->a, dir.path());
  }

  void TearDown() override {
    agent.reset();
    printer.reset();
    service.reset();
    program.end_wine();
    network.reset();
  }

  std::map<std::string, std::string> agent_env() const { return program.env(dir / "config"); }

  // What the running agent logged so far.
  std::string agent_log() const { return lf_lines(agent->err()); }

  // Starts the service simulator on the agent namespace's loopback.
  void start_service() {
    ASSERT_NO_FATAL_FAILURE(start_service_sim(network->a, dir.path(), service, service_url, {"--hold", "2"}));
  }

  void start_printer(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {MARROWFEN_PRINTER_SIM, "--name", "Label Desk", "--hostname", "bench",
                                     "--output", (dir / "printed").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    printer = start_in(network->b, args, std::map<std::string, std::string>{}, dir.path(),
                                      "printer");
    ASSERT_TRUE(eventually([&] { return printer->out().find("http listening") != std::string::npos; }, 10))
        << "printer simulator did not start: " << printer->err();
    printer_endpoint = "http://" + network->b_ip + ":8100";
    printer_key = printer_endpoint + "|Label Desk";
  }

  void pair_agent() {
    const auto args = program.command({"pair", "--server", service_url + "/", "--code", "DEMO-PAIR", "--name", "bench"});
    auto pair = start_in(network->a, args, agent_env(), dir.path(), "pair");
    ASSERT_EQ(pair->wait(30), 0) << pair->err();
    EXPECT_THAT(lf_lines(pair->out()), HasSubstr("Paired with Demo Warehouse as agent "));
    // The token is in the system vault, and in no file of the configuration.
    const std::optional<std::string> token = program.stored_token(dir / "config");
    ASSERT_TRUE(token.has_value()) << "no token in the vault for " << read_text(dir / "config" / "config.json");
    ASSERT_FALSE(token->empty());
    for (const auto& entry : fs::recursive_directory_iterator(dir / "config")) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(read_text(entry.path()).find(*token), std::string::npos) << "the token is in " << entry.path();
      }
    }
  }

  void run_agent() { agent = start_in(network->a, program.command({"run"}), agent_env(), dir.path(), "agent"); }

  // Pairs, starts `run` and waits until the printers have been reported (by
  // default the one printer of start_printer()).
  void start_agent(std::size_t printers = 1, std::string listing = "") {
    ASSERT_NO_FATAL_FAILURE(pair_agent());
    ASSERT_NO_FATAL_FAILURE(run_until_connected(printers, listing));
  }

  // Starts `run` of an agent already paired and waits until the printers have
  // been reported.
  void run_until_connected(std::size_t printers = 1, std::string listing = "") {
    if (listing.empty()) listing = "Label Desk (" + printer_endpoint + ")";
    run_agent();
    const std::string connected =
        "Connected to Marrowfen; discovered " + std::to_string(printers) + " local printer(s): " + listing;
    ASSERT_TRUE(eventually([&] { return agent_log().find(connected) != std::string::npos || agent->poll(); }, 30))
        << agent_log();
    ASSERT_FALSE(agent->poll()) << agent_log();
    Json report = admin("GET", "/admin/printers");
    ASSERT_EQ(report["printers"].size(), printers) << report.dump();
    EXPECT_EQ(report["printers"][printers - 1]["external_key"], printer_key);
    EXPECT_EQ(report["printers"][printers - 1]["host"], "bench");
  }

  // One operator-API request from inside the agent namespace.
  Json admin(const std::string& method, const std::string& path, const std::string& body = "",
             const std::vector<std::string>& query = {}) {
    std::string arguments = "-X " + method;
    if (!body.empty()) arguments += " -H 'Content-Type: application/json' --data-binary " + quote(body);
    for (auto& q : query) arguments += " --url-query " + quote(q);
    arguments += " " + quote(service_url + path);
    return json::loads(curl_in(network->a, arguments));
  }

  // Queues a job for the sample PDF; its id.
  int enqueue(const std::vector<std::string>& query) {
    std::string arguments = "-X POST --data-binary @" + quote((dir / "label.pdf").string());
    for (auto& q : query) arguments += " --url-query " + quote(q);
    arguments += " " + quote(service_url + "/admin/jobs");
    Json job = json::loads(curl_in(network->a, arguments));
    return job["id"].get<int>();
  }

  Json await_job_state(int id, const std::string& state) {
    Json job;
    eventually(
        [&] {
          job = admin("GET", "/admin/jobs/" + std::to_string(id));
          return job["state"] == state;
        },
        30);
    EXPECT_EQ(job["state"], state) << job.dump() << "\n" << agent_log();
    return job;
  }

  static std::vector<std::string> status_words(const Json& job) {
    std::vector<std::string> words;
    for (auto& s : job["statuses"]) words.push_back(s["status"].get<std::string>());
    return words;
  }

  // Ends the agent with a stop signal (Ctrl-C unless given): status 0 once
  // "Stopping Marrowfen Connect." is logged.
  void interrupt_agent(int signal = SIGINT) {
    agent->signal(signal);
    EXPECT_EQ(agent->wait(15), 0) << agent_log();
    EXPECT_THAT(agent_log(), HasSubstr("INFO marrowfen_connect: Stopping Marrowfen Connect."));
  }

  marrowfen::testing::TempDir dir;
  ProgramLauncher program{MARROWFEN_CONNECT};
  std::unique_ptr<marrowfen::testing::NetnsPair> network;
  std::unique_ptr<Child> service, printer, agent;
  std::string service_url, printer_endpoint, printer_key;
};

TEST_F(AgentEndToEnd, PrintsRoutedJobsAndRefusesBadOnes) {
  const std::string pdf = sample_pdf("SHIP-0001");
  marrowfen::testing::write_file(dir / "label.pdf", pdf);
  start_service();
  start_printer();
  start_agent();

  int good = enqueue({"printer_key=" + printer_key, "printer_name=Label Desk", "filename=ship.pdf", "copies=2"});
  int tampered = enqueue({"printer_key=" + printer_key, "sha256=" + std::string(64, '0')});
  int elsewhere = enqueue({"printer_key=http://10.77.250.9:8100|Other"});
  int unnamed = enqueue({"filename=any.pdf"});

  Json job = await_job_state(good, "succeeded");
  ASSERT_EQ(status_words(job), (std::vector<std::string>{"printing", "succeeded"}));
  EXPECT_EQ(job["statuses"][0]["detail"], "Submitting to Label Desk");
  EXPECT_EQ(job["statuses"][1]["detail"], "printed");

  job = await_job_state(tampered, "failed");
  ASSERT_EQ(status_words(job), std::vector<std::string>{"failed"});
  EXPECT_EQ(job["statuses"][0]["detail"], "Downloaded PDF checksum does not match the print job.");

  job = await_job_state(elsewhere, "failed");
  ASSERT_EQ(status_words(job), std::vector<std::string>{"failed"});
  EXPECT_EQ(job["statuses"][0]["detail"], "The selected local printer is unavailable.");

  job = await_job_state(unnamed, "succeeded");   // the first printer of the listing
  EXPECT_EQ(status_words(job), (std::vector<std::string>{"printing", "succeeded"}));

  // Exactly the two good jobs reached the printer, byte for byte.
  std::vector<fs::path> printed;
  for (auto& entry : fs::directory_iterator(dir / "printed")) {
    if (entry.path().extension() == ".pdf") printed.push_back(entry.path());
  }
  std::sort(printed.begin(), printed.end());
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(read_text(printed[0]), pdf);
  EXPECT_EQ(read_text(printed[1]), pdf);
  Json sidecar = json::loads(read_text(printed[0].string() + ".json"));
  EXPECT_EQ(sidecar["file_name"], "ship.pdf");
  EXPECT_EQ(sidecar["copies"], "2");
  EXPECT_EQ(sidecar["printer_name"], "Label Desk");

  std::string log = agent_log();
  EXPECT_THAT(log, HasSubstr("Received print job " + std::to_string(good) + ": ship.pdf, 2 copy/copies."));
  EXPECT_THAT(log, HasSubstr("INFO marrowfen_connect: Print job " + std::to_string(good) +
                             " finished with status succeeded: printed"));
  EXPECT_THAT(log, HasSubstr("ERROR marrowfen_connect: Failed to download print job " + std::to_string(tampered)));
  interrupt_agent();
}

// The computer restarts with labels queued meanwhile: the printer answers
// discovery a moment after each request, and the job waiting at the start is
// printed on it rather than failed for want of a printer.
TEST_F(AgentEndToEnd, JobQueuedBeforeTheStartIsPrinted) {
  const std::string pdf = sample_pdf("SHIP-0002");
  marrowfen::testing::write_file(dir / "label.pdf", pdf);
  start_service();
  start_printer({"--answer-delay", "0.3"});
  ASSERT_NO_FATAL_FAILURE(pair_agent());
  int id = enqueue({"printer_key=" + printer_key});
  run_agent();

  Json job = await_job_state(id, "succeeded");
  EXPECT_EQ(status_words(job), (std::vector<std::string>{"printing", "succeeded"}));
  EXPECT_EQ(read_text(dir / "printed" / "job-0001-label.pdf"), pdf);
  std::string log = agent_log();
  size_t waiting = log.find("INFO marrowfen_connect: Connected to Marrowfen; waiting for local printer discovery.");
  size_t found = log.find("INFO marrowfen_connect: Connected to Marrowfen; discovered 1 local printer(s): Label Desk");
  size_t received = log.find("Received print job " + std::to_string(id));
  ASSERT_NE(waiting, std::string::npos) << log;
  EXPECT_LT(waiting, found) << log;
  EXPECT_LT(found, received) << log;
  interrupt_agent();
}

// A printer service announcing a name made to rewrite the terminal and forge a
// log line, and a job whose download link carries user information and a
// signature: the log keeps each on its line, escaped, and neither the log nor
// the job's details at the service show the secrets.
TEST_F(AgentEndToEnd, KeepsOutsideTextOnItsLineAndUrlSecretsOutOfLogAndDetails) {
  marrowfen::testing::write_file(dir / "label.pdf", sample_pdf("SECRET-LINK"));
  start_service();
  const std::string hostile = "Bay\x1b]0;owned\x07\nINFO marrowfen_connect: forged";
  start_printer({"--name", hostile});
  const std::string shown = "Bay\\x1b]0;owned\\x07\\nINFO marrowfen_connect: forged";
  start_agent(2, shown + " (" + printer_endpoint + "), Label Desk (" + printer_endpoint + ")");

  const std::string port = service_url.substr(service_url.rfind(':') + 1);
  int id = enqueue({"printer_key=" + printer_key,
                    "download_url=http://agent:s3cret@127.0.0.1:" + port + "/missing/label.pdf?X-Amz-Signature=f00"});
  Json job = await_job_state(id, "failed");
  ASSERT_EQ(status_words(job), std::vector<std::string>{"failed"});
  const std::string detail = job["statuses"][0]["detail"].get<std::string>();
  EXPECT_THAT(detail, HasSubstr("for url: http://127.0.0.1:" + port + "/missing/label.pdf"));
  interrupt_agent();

  const std::string log = agent_log();
  EXPECT_THAT(log, HasSubstr("INFO marrowfen_connect.discovery: Discovered local printer " + shown + " at " +
                             printer_endpoint + ".\n"));
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find("\nINFO marrowfen_connect: forged"), std::string::npos);
  for (const std::string& text : {detail, log}) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("X-Amz-Signature"), std::string::npos) << text;
  }
}

TEST_F(AgentEndToEnd, PrinterAnswering500FailsTheJobOnly) {
  marrowfen::testing::write_file(dir / "label.pdf", sample_pdf("JAM"));
  start_service();
  start_printer({"--status", "500", "--body", "paper jam"});
  start_agent();

  int id = enqueue({"printer_key=" + printer_key});
  Json job = await_job_state(id, "failed");
  ASSERT_EQ(status_words(job), (std::vector<std::string>{"printing", "failed"}));
  EXPECT_THAT(job["statuses"][1]["detail"].get<std::string>(), HasSubstr("500"));
  EXPECT_THAT(agent_log(), HasSubstr("WARNING marrowfen_connect: Print job " + std::to_string(id) +
                                     " finished with status failed: "));
  EXPECT_FALSE(agent->poll());
  interrupt_agent();
}

TEST_F(AgentEndToEnd, RidesOutAnOutage) {
  start_service();
  start_printer();
  start_agent();

  admin("POST", "/admin/faults", R"({"kind": "refuse", "seconds": 4})");
  const std::string restored = "INFO marrowfen_connect: Connection to Marrowfen restored.";
  ASSERT_TRUE(eventually([&] { return agent_log().find(restored) != std::string::npos; }, 30)) << agent_log();
  std::string log = agent_log();
  EXPECT_THAT(log, HasSubstr("WARNING marrowfen_connect: Marrowfen is temporarily unavailable: "));
  EXPECT_THAT(log, HasSubstr(". Retrying in 1 second(s)."));
  EXPECT_THAT(log, HasSubstr(". Retrying in 2 second(s)."));

  // The next outage starts again at 1 second.
  size_t mark = log.size();
  admin("POST", "/admin/faults", R"({"kind": "503", "count": 1})");
  ASSERT_TRUE(eventually([&] { return agent_log().find(restored, mark) != std::string::npos; }, 30))
      << agent_log();
  std::string later = agent_log().substr(mark);
  EXPECT_THAT(later, HasSubstr("503"));
  EXPECT_THAT(later, HasSubstr(". Retrying in 1 second(s)."));
  EXPECT_THAT(later, ::testing::Not(HasSubstr(". Retrying in 2 second(s).")));
  interrupt_agent();
}

TEST_F(AgentEndToEnd, UnauthorizedAnswerEndsTheRun) {
  start_service();
  start_printer();
  start_agent();

  admin("POST", "/admin/faults", R"({"kind": "status", "status": 401, "path": "/api/v1/agents/jobs/next"})");
  EXPECT_EQ(agent->wait(20), 1) << agent_log();
  std::string log = agent_log();
  size_t error = log.find("ERROR marrowfen_connect: Marrowfen request failed and cannot be retried: ");
  ASSERT_NE(error, std::string::npos) << log;
  EXPECT_THAT(log.substr(error), HasSubstr("401"));
  EXPECT_NE(log.find("Stopping Marrowfen Connect.", error), std::string::npos) << log;
}

// KWallet's daemon reports its default collection locked after every start,
// even with the wallet open: `pair` has it unlocked, the daemon starts anew (a
// new login, say), and `run` has it unlocked again by itself.
TEST_F(AgentEndToEnd, PairThenRunUnlockTheKWalletLockedAfterEachStart) {
  if (program.under_wine()) GTEST_SKIP() << "the Windows program keeps its token in the Credential Manager";
  if (!marrowfen::testing::inside_private_kwallet()) return marrowfen::testing::run_in_private_kwallet();
  // Started anew each time, as the check of the vault in SetUp unlocked it.
  const char* restart_kwallet = std::getenv("MARROWFEN_VAULT_RESTART");
  start_service();
  start_printer();
  ASSERT_EQ(std::system(restart_kwallet), 0) << "kwalletd5 did not start anew";
  ASSERT_NO_FATAL_FAILURE(pair_agent());
  ASSERT_EQ(std::system(restart_kwallet), 0) << "kwalletd5 did not start anew";
  ASSERT_NO_FATAL_FAILURE(run_until_connected());
  interrupt_agent();
}

// Ctrl-C while the configuration is still being read: honoured before anything
// starts. The configuration is a pipe here, so the read waits for the test.
TEST_F(AgentEndToEnd, CtrlCWhileLoadingStartsNothing) {
  // Windows shows the pipe as no file at all, so the program finds no configuration.
  if (program.under_wine()) GTEST_SKIP() << "a pipe cannot stand in for config.json under Wine";
  start_service();
  start_printer();
  ASSERT_NO_FATAL_FAILURE(pair_agent());
  const fs::path config = dir / "config" / "config.json";
  const std::string stored = read_text(config);
  fs::remove(config);
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);

  run_agent();
  // A writer can open the pipe once the agent is waiting on it.
  int fd = -1;
  ASSERT_TRUE(eventually([&] { return (fd = ::open(config.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 30))
      << agent_log();
  agent->signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The agent may already have ended on the interrupt, its read cut short, and
  // then nobody reads the pipe any more: the write fails, not the test process.
  ::signal(SIGPIPE, SIG_IGN);
  const ssize_t written = ::write(fd, stored.data(), stored.size());
  const int write_error = errno;
  EXPECT_TRUE(written == static_cast<ssize_t>(stored.size()) || (written < 0 && write_error == EPIPE))
      << "write gave " << written << ": " << std::strerror(write_error);
  ::close(fd);

  EXPECT_EQ(agent->wait(15), 0) << agent_log();
  const std::string log = agent_log();
  EXPECT_THAT(log, Not(HasSubstr("Starting local Marrowfen printer discovery.")));
  EXPECT_THAT(log, Not(HasSubstr("Stopping Marrowfen Connect.")));
  EXPECT_THAT(log, Not(HasSubstr("error")));
  EXPECT_EQ(admin("GET", "/admin/heartbeats").size(), 0u);
  EXPECT_THAT(printer->out(), Not(HasSubstr("answered")));  // no discovery request reached it
}

// A stop signal while the printer holds a submitted job: the job is reported
// unknown, not left printing at the service for ever. Ctrl-C from a terminal,
// SIGTERM from a service manager (the user unit's stop), a session's logout or
// `kill`, and SIGHUP from a terminal that goes away all stop the agent alike.
struct StopSignal {
  const char* name;
  int number;
};

class StopSignalEndToEnd : public AgentEndToEnd, public ::testing::WithParamInterface<StopSignal> {};

TEST_P(StopSignalEndToEnd, StoppedBeforeThePrinterAnsweredReportsUnknown) {
  // Wine ends a Windows program on SIGTERM and SIGHUP without telling it; the
  // console's close, logoff and shutdown events are the Windows road.
  if (program.under_wine() && GetParam().number != SIGINT) GTEST_SKIP() << "no such signal for a Windows program";
  marrowfen::testing::write_file(dir / "label.pdf", sample_pdf("SLOW"));
  start_service();
  start_printer({"--delay", "60"});
  start_agent();

  const int id = enqueue({"printer_key=" + printer_key});
  await_job_state(id, "printing");
  ASSERT_TRUE(eventually([&] { return printer->out().find("stalling") != std::string::npos; }, 30))
      << printer->out();
  interrupt_agent(GetParam().number);

  const Json job = admin("GET", "/admin/jobs/" + std::to_string(id));
  ASSERT_EQ(status_words(job), (std::vector<std::string>{"printing", "unknown"}));
  EXPECT_EQ(job["statuses"][1]["detail"],
            "The agent was stopped before the printer answered; the job may or may not have printed.");
  EXPECT_THAT(agent_log(), HasSubstr("WARNING marrowfen_connect: Print job " + std::to_string(id) +
                                     " finished with status unknown: "));
}

INSTANTIATE_TEST_SUITE_P(AgentEndToEnd, StopSignalEndToEnd,
                         ::testing::Values(StopSignal{"SIGINT", SIGINT}, StopSignal{"SIGTERM", SIGTERM},
                                           StopSignal{"SIGHUP", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace marrowfen::e2e
