// The checks of `status` against loopback stand-ins: the configuration in a
// directory of the test's own, a vault in memory, a service that answers the
// heartbeat as the case says, and a printer responder on loopback, heard during
// a discovery round of a fraction of a second.

#include "main/status_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "config/config_store.h"
#include "journal/job_journal.h"
#include "journal/journal_records.h"
#include "marrowfen/version.h"
#include "platform/sync/clock.h"
#include "platform/sysinfo/sysinfo.h"
#include "support/discovery_responder.h"
#include "support/loopback_server.h"
#include "support/test_support.h"
#include "support/vault_support.h"

namespace marrowfen::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// enrol() saves this text and the checks later search both output forms for it, so it has to be
// distinctive enough not to turn up in a report by chance.
constexpr const char* TOKEN = "tok-7f3a9c";
// Length of a discovery round in seconds. The expected summaries spell it out as "0.3 s", so a
// change here has to be made in those strings too.
constexpr double ROUND = 0.3;
const std::string PRINTER_ANSWER =
    R"({"type": "marrowfen_printer_discovery_response_v1", "printer_name": "Label Desk", "port": 9100})";

// One world around the command: what is stored, how the service answers the
// heartbeat, and whether a printer answers.
class StatusWorld {
 public:
  // The handler captures `this` and reads heartbeat_status when a request arrives, not when the
  // server is built. A case can therefore set the status at any point before collect().
  StatusWorld() {
    service_ = std::make_unique<testing::LoopbackServer>([this](httplib::Server& server) {
      server.Post("/api/v1/agents/heartbeat", [this](const httplib::Request&, httplib::Response& response) {
        response.status = heartbeat_status;
        response.set_content(heartbeat_status < 400 ? "{}" : R"({"error": "no"})", "application/json");
      });
    });
  }

  // Enrols an agent of this service (login form: with e-mail and warehouse id).
  config::AgentConfig enrol(const std::string& server_url = "") {
    // Without an argument the agent points at the loopback server, whose address is known only at
    // run time. A case passes its own address to aim the heartbeat elsewhere.
    config::AgentConfig config{server_url.empty() ? service_->url() : server_url, "12", "Demo Warehouse", "1",
                               "demo@marrowfen.example", "admin"};
    // One call stores both halves: the case "all well" finds the configuration in its directory
    // and the token in the vault with no further set-up.
    config.save(TOKEN);
    return config;
  }

  // Sets the responder's answer anew on each call, so printer_answers may change until then, but
  // an answer that a test gave the responder itself is overwritten. A test with its own answer
  // calls collect_status directly.
  StatusReport collect() {
    responder.set_answer(printer_answers ? PRINTER_ANSWER : "");
    return collect_status({.discovery_seconds = ROUND,
                           .discovery_network = responder.network(),
                           .observe_service = [this] { return system_service_seen; }});
  }

  const testing::LoopbackServer& service() const { return *service_; }

  // Declared before the environment overrides, which build their values from its path; members are
  // initialised in order of declaration.
  testing::TempDir dir;
  testing::ScopedEnv config_dir{"MARROWFEN_CONNECT_CONFIG_DIR", (dir / "config").string()};
  // The user's state directory, where the job journal is.
  testing::ScopedEnv state_dir{"XDG_STATE_HOME", (dir / "state").string()};
  // Both variables name the same directory, so the cases can use dir / "state" whichever of the
  // two the platform consults.
  testing::ScopedEnv local_app_data{"LOCALAPPDATA", (dir / "state").string()};
  testing::ScopedMemoryVault vault;
  testing::DiscoveryResponder responder;
  int heartbeat_status = 200;
  bool printer_answers = true;
  // No system service on this computer, whatever the machine running the test has.
  service::ServiceObservation system_service_seen;

 private:
  // Declared last and so destroyed first, while the heartbeat_status that its handler reads still
  // exists.
  std::unique_ptr<testing::LoopbackServer> service_;
};

// The summary is matched as a part because whole lines hold text that varies between runs, such as
// the loopback port or the system's wording of an error.
struct Expected {
  Verdict verdict;
  std::string summary;  // a part of the check's line
};

// The first four checks (the journal's, the fifth, has a test of its own).
void expect_checks(const StatusReport& report, const std::vector<Expected>& expected, const std::string& label) {
  // Stops this helper before it indexes the checks. Five is the count without a system service;
  // one that is set up beside an enrolled agent adds a sixth.
  ASSERT_EQ(report.checks.size(), 5u) << label;
  const char* names[] = {"enrolment", "credential", "service", "printers"};
  // expected[i] is read without a check of its size, so each case has to list four entries, in the
  // order of `names`.
  for (std::size_t i = 0; i < 4; ++i) {
    const StatusCheck& check = report.checks[i];
    EXPECT_EQ(check.name, names[i]) << label;
    EXPECT_EQ(check.verdict, expected[i].verdict) << label << ": " << check.name << ": " << check.summary;
    EXPECT_THAT(check.summary, HasSubstr(expected[i].summary)) << label << ": " << check.name;
  }
}

// Each case starts from a fresh world and disturbs at most one thing. The check responsible fails,
// and those that need its result are skipped: without a configuration there is no credential to
// look up, and without a token no heartbeat to send. The printers' check depends on neither, so it
// still hears the printer when nothing is enrolled.
TEST(StatusChecks, EachFaultIsNamedByItsOwnCheck) {
  using enum Verdict;
  // The text stops after the colon because the loopback server's port is not known in advance.
  const Expected enrolled = {ok, "agent 12 of Demo Warehouse (warehouse 1) at http://127.0.0.1:"};
  const Expected token_held = {ok, "the credential vault holds the agent's token"};
  const Expected accepted = {ok, "accepted a heartbeat with the agent's token"};
  const Expected heard = {ok, "1 printer heard in 0.3 s: Label Desk at http://127.0.0.1:9100"};
  const struct {
    std::string label;
    std::function<void(StatusWorld&)> arrange;
    std::vector<Expected> expected;
  } cases[] = {
      {"all well", [](StatusWorld& world) { world.enrol(); }, {enrolled, token_held, accepted, heard}},
      {"nothing enrolled",
       [](StatusWorld&) {},
       {{failed, "not enrolled: the configuration directory holds no config.json"},
        {skipped, "not checked: nothing is enrolled"},
        {skipped, "not checked: nothing is enrolled"},
        heard}},
      {"config.json unreadable",
       [](StatusWorld& world) {
         // No enrol() has run in this case, so the directory has to be made before the file can be
         // written into it.
         std::filesystem::create_directories(world.dir / "config");
         // A JSON object cut off after its first key: the file exists but cannot be parsed, which
         // has to be told apart from having no file at all.
         testing::write_file(world.dir / "config" / "config.json", "{\"server_url\": ");
       },
       {{failed, "config.json cannot be used ("}, {skipped, "nothing is enrolled"}, {skipped, "nothing is enrolled"},
        heard}},
      {"token missing from the vault",
       [](StatusWorld& world) {
         const auto config = world.enrol();
         // Removes just the vault's entry and leaves config.json in place. Enrolment therefore
         // stays ok while the credential fails.
         world.vault->remove(config::SERVICE_NAME, config.credential_key());
       },
       {enrolled,
        {failed, "the credential vault holds no token for this agent; enrol again with marrowfen-connect login or pair"},
        {skipped, "not checked: there is no token to send"},
        heard}},
      {"vault unavailable",
       [](StatusWorld& world) {
         world.enrol();
         // Set after enrol(), so that the agent is stored as usual and only the reading by
         // collect() meets the fault.
         world.vault->set_fail(true);
       },
       {enrolled, {failed, "the operating-system credential vault is unavailable"}, {skipped, "no token"}, heard}},
      {"token refused",
       [](StatusWorld& world) {
         world.enrol();
         // The credential's check stays ok here, since it says only that the vault holds a token.
         // Whether the service accepts that token is for the next check to say.
         world.heartbeat_status = 401;
       },
       {enrolled, token_held,
        {failed, "refused the agent's token (HTTP 401); enrol again with marrowfen-connect login or pair"}, heard}},
      {"agent forbidden",
       [](StatusWorld& world) {
         world.enrol();
         world.heartbeat_status = 403;
       },
       {enrolled, token_held, {failed, "refused the agent's token (HTTP 403)"}, heard}},
      {"service in trouble",
       [](StatusWorld& world) {
         world.enrol();
         // A 503 is reported as the service's own answer, not as a refused token, which is the
         // wording kept for 401 and 403.
         world.heartbeat_status = 503;
       },
       {enrolled, token_held, {failed, "answered the heartbeat with 503 Server Error"}, heard}},
      {"service unreachable",
       [](StatusWorld& world) { world.enrol("http://127.0.0.1:1"); },
       {{ok, "at http://127.0.0.1:1, e-mail demo@marrowfen.example"}, token_held,
        {failed, "the service at http://127.0.0.1:1 cannot be reached: "}, heard}},
      {"no printers",
       [](StatusWorld& world) {
         world.enrol();
         world.printer_answers = false;
       },
       {enrolled, token_held, accepted,
        {failed, "no printer answered within 0.3 s; is a printer service running on this network?"}}},
  };
  for (const auto& c : cases) {
    // Built inside the loop, so that no stored agent, vault fault or recorded request carries over
    // from one case to the next.
    StatusWorld world;
    c.arrange(world);
    const StatusReport report = world.collect();
    expect_checks(report, c.expected, c.label);
    // The labels take part in the test: they are compared as text here and below, so renaming a
    // case means changing these lines too. One failed check is enough to make passed() false, even
    // when it is only the printers'.
    EXPECT_EQ(report.passed(), c.label == "all well") << c.label;
    // The journal's check needs an agent, so it is skipped in the two cases without a usable
    // configuration. In the others it is ok although no journal has been made yet.
    EXPECT_EQ(report.checks[4].verdict, c.label == "nothing enrolled" || c.label == "config.json unreadable"
                                            ? Verdict::skipped
                                            : Verdict::ok)
        << c.label << ": " << report.checks[4].summary;
    EXPECT_EQ(report.version, VERSION);
    EXPECT_EQ(report.system, sysinfo::os_description());
    EXPECT_EQ(report.config_dir, world.dir / "config");
    // The token is the one thing the report never shows.
    EXPECT_THAT(status_text(report), Not(HasSubstr(TOKEN))) << c.label;
    // Searched separately because the JSON also carries each check's facts, which the text lines
    // do not print.
    EXPECT_THAT(status_json(report).dump(), Not(HasSubstr(TOKEN))) << c.label;
  }
}

TEST(StatusChecks, TheHeartbeatGoesOutAsTheAgentSendsIt) {
  StatusWorld world;
  world.enrol();
  world.collect();
  const auto requests = world.service().requests();
  // Pins that one collect() sends a single heartbeat, and guards the indexing below.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v1/agents/heartbeat");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + TOKEN);
  EXPECT_EQ(requests[0].header("User-Agent"), std::string("MarrowfenConnect/") + VERSION);
  EXPECT_EQ(Json::parse(requests[0].body), Json({{"version", VERSION}, {"platform", sysinfo::os_description()}}));
}

TEST(StatusChecks, PairedAgentWithoutAnEmailAndPrintersAtOneEndpoint) {
  StatusWorld world;
  // Built by hand because enrol() fills in an e-mail and a warehouse id, and this agent is to have
  // neither.
  config::AgentConfig{world.service().url(), "3", "North Dock", "", "", ""}.save(TOKEN);
  // One answer lists two printers, which share the ip and port given at its top level. They are
  // sent as Dock B, Dock A and expected as Dock A, Dock B, so the report does not simply keep the
  // order of the answer.
  world.responder.set_answer(
      R"({"type": "marrowfen_printer_discovery_response_v1", "ip": "10.0.0.9", "port": 8100,)"
      R"( "printers": [{"printer_name": "Dock B"}, {"printer_name": "Dock A"}]})");
  // world.collect() would put PRINTER_ANSWER back into the responder, so the command's function is
  // called directly.
  const StatusReport report =
      collect_status({.discovery_seconds = ROUND,
                      .discovery_network = world.responder.network(),
                      .observe_service = [] { return service::ServiceObservation{}; }});
  // Compared whole, which also shows that the "(warehouse 1)" part seen for the other agent is
  // dropped when there is no warehouse id.
  EXPECT_EQ(report.checks[0].summary,
            "agent 3 of North Dock at " + world.service().url() + ", no account e-mail (paired with a code)");
  EXPECT_EQ(report.checks[3].summary,
            "2 printers heard in 0.3 s: Dock A at http://10.0.0.9:8100; Dock B at http://10.0.0.9:8100");
  EXPECT_TRUE(report.passed());
}

// The journal's check: where it is, whether it can be kept on disk, and
// what it still owes the service.
TEST(StatusChecks, TheJournalSaysWhetherItCanBeKeptAndWhatItOwes) {
  // The verdict and on_disk are separate: a damaged journal fails the check but is still on disk,
  // while one whose directory cannot be made fails and is not.
  const struct {
    std::string label;
    std::function<void(StatusWorld&, const config::AgentConfig&)> arrange;
    Verdict verdict;
    std::string summary;
    bool on_disk;
  } cases[] = {
      {"not made yet", [](StatusWorld&, const config::AgentConfig&) {}, Verdict::ok,
       "is made at the agent's first start; no outcome is waiting for Marrowfen", true},
      {"outcomes owed",
       [](StatusWorld& world, const config::AgentConfig& config) {
         // Opened under the same state directory and credential key that the command will use;
         // otherwise the check would look at another journal.
         auto journal = journal::JobJournal::open(world.dir / "state" / config::STATE_DIRECTORY_NAME,
                                                  config.credential_key());
         // Three jobs, one for each state. Job 40 has an outcome that was taken, so nothing is
         // owed. Job 41 has an outcome not yet taken, so it is waiting, although that outcome is a
         // failure. Job 42 was about to be posted and has no outcome, so its printer's answer is
         // unknown.
         for (const char* id : {"40", "41", "42"}) journal->received(id);
         journal->outcome("40", "succeeded", "printed");
         journal->taken("40");
         journal->about_to_post("41", "Label Desk", "http://10.0.0.7:8100");
         journal->outcome("41", "failed", "500 Server Error");
         journal->about_to_post("42", "Label Desk", "http://10.0.0.7:8100");
       },
       Verdict::ok,
       "is on disk; 1 outcome(s) waiting for Marrowfen: 41 (failed); 1 job(s) posted to a printer whose answer is "
       "not recorded: 42",
       true},
      {"no directory can be made there",
       [](StatusWorld& world, const config::AgentConfig&) { testing::write_file(world.dir / "state", ""); },
       Verdict::failed, "is not a directory): the agent keeps its jobs in memory only", false},
      {"damaged",
       [](StatusWorld& world, const config::AgentConfig& config) {
         const auto dir = world.dir / "state" / config::STATE_DIRECTORY_NAME;
         // Makes a journal with one good record. The returned handle is not kept past this
         // statement, and the lines below are then appended to the file directly.
         journal::JobJournal::open(dir, config.credential_key())->received("40");
         // The bad line is followed by one that encode_line made, so the damage lies in the middle
         // of the file and cannot pass for a last line cut short in writing.
         std::ofstream(dir / journal::journal_file_name(config.credential_key()), std::ios::app)
             << "00000000 {\"kind\": \"received\"}\n" << journal::encode_line({{"kind", "received"}, {"job", "41"},
                                                                               {"time", 1.0}});
       },
       Verdict::failed, "cannot be read whole (", true},
  };
  for (const auto& c : cases) {
    StatusWorld world;
    // Enrolled before arrange() runs, because the cases need the agent's credential key to find
    // its journal.
    const config::AgentConfig config = world.enrol();
    c.arrange(world, config);
    const StatusReport report = world.collect();
    ASSERT_EQ(report.checks.size(), 5u) << c.label;
    const StatusCheck& journal = report.checks[4];
    EXPECT_EQ(journal.name, "journal");
    EXPECT_EQ(journal.verdict, c.verdict) << c.label << ": " << journal.summary;
    EXPECT_THAT(journal.summary, HasSubstr(c.summary)) << c.label;
    EXPECT_EQ(journal.facts["on_disk"], c.on_disk) << c.label;
    EXPECT_EQ(report.passed(), c.verdict == Verdict::ok) << c.label;
    if (c.label == "outcomes owed") {
      // The time is copied from the report itself, since it depends on when the case ran. The
      // comparison therefore pins the job, its status and its detail, and that job 40 is not
      // listed.
      EXPECT_EQ(journal.facts["waiting"],
                Json::array({{{"job", "41"}, {"status", "failed"}, {"detail", "500 Server Error"},
                              {"time", journal.facts["waiting"][0]["time"]}}}));
      EXPECT_EQ(journal.facts["at_printer"], Json::array({"42"}));
    }
  }
}

// A system service set up on this computer: its check `unattended` joins the
// report, and stands for the user's own three where the user enrolled nothing.
TEST(StatusChecks, TheSystemServiceIsReportedWhereItIsSetUp) {
  // Taken once and used both for the snapshot's times and as the moment of observation, so the
  // ages come out the same however long the test takes.
  const double now = wall_time();
  service::StatusSnapshot running;
  running.version = VERSION;
  running.state = service::ServiceState::running;
  running.started_at = now - 600;
  // The update is 600 s old, beyond the 300 s of next_sign_within, while the last pass is 3 s old.
  // The service is still expected to count as connected, so a recent pass has to be enough.
  running.updated_at = running.started_at;
  running.last_pass_at = now - 3;
  running.next_sign_within = 300;
  running.server_url = "https://connect.example";
  running.agent_id = "7";
  running.warehouse = "Night Shift";
  // The flags decide the outcome. `failed` differs from `active` in the third, which keeps the
  // check `unattended` but makes it fail. `disabled` has the second false as well, and there the
  // check does not appear at all, though both come without a snapshot.
  const system_service::UnitState active{true, true, true, "active (running)"};
  const system_service::UnitState failed{true, true, false, "failed (failed)"};
  const system_service::UnitState disabled{true, false, false, "inactive (dead)"};
  const struct {
    std::string label;
    bool user_enrolled;
    service::ServiceObservation seen;
    std::vector<std::string> checks;
    bool passed;
  } cases[] = {
      {"the service alone", false, {running, {}, active, {}, now}, {"unattended", "printers"}, true},
      {"the service alone, failed", false, {{}, {}, failed, {}, now}, {"unattended", "printers"}, false},
      {"the user's agent beside it", true, {running, {}, active, {}, now},
       {"enrolment", "credential", "service", "unattended", "printers", "journal"}, true},
      {"installed, never enabled", false, {{}, {}, disabled, {}, now},
       {"enrolment", "credential", "service", "printers", "journal"}, false},
  };
  for (const auto& c : cases) {
    StatusWorld world;
    // With a service set up and no user agent, the journal's check is left out along with
    // enrolment, credential and service. The printers' check stays in all four cases.
    if (c.user_enrolled) world.enrol();
    world.system_service_seen = c.seen;
    const StatusReport report = world.collect();
    std::vector<std::string> names;
    for (const auto& check : report.checks) names.push_back(check.name);
    // Comparing the whole list pins the order of the checks as well as their presence.
    EXPECT_EQ(names, c.checks) << c.label;
    EXPECT_EQ(report.passed(), c.passed) << c.label << "\n" << status_text(report);
  }
  StatusWorld world;
  world.system_service_seen = {running, {}, active, {}, now};
  const StatusReport report = world.collect();
  // `unattended` comes first when the user has enrolled nothing. The 3 s is now less last_pass_at.
  EXPECT_THAT(report.checks[0].summary,
              HasSubstr("the system service prints for Night Shift as agent 7 at https://connect.example: connected, "
                        "last pass 3 s ago"));
  EXPECT_EQ(status_json(report)["checks"]["unattended"]["snapshot"]["warehouse"], "Night Shift");
}

// The two forms of one report: lines with their verdicts for a person, and one
// JSON object with the same verdicts and the facts behind them.
TEST(StatusOutput, TextAndJsonOfOneReport) {
  // Filled in by hand, so the two formats are tested without a vault, a service or a discovery
  // round. It has no journal check, so neither format may count on a fixed set of checks.
  StatusReport report;
  report.version = VERSION;
  report.system = "Linux-6.1.0-x86_64";
  report.config_dir = "/home/ada/.config/Marrowfen Connect";
  report.config_dir_exists = true;
  report.checks = {
      {"enrolment", Verdict::ok, "agent 1 of Bay \x1b]0;owned\x07", {{"agent_id", "1"}, {"warehouse", "Bay \x1b]0;owned\x07"}}},
      {"credential", Verdict::ok, "the credential vault holds the agent's token", Json::object()},
      {"service", Verdict::failed, "the service at http://s refused the agent's token (HTTP 401)", {{"http_status", 401}}},
      {"printers", Verdict::failed, "no printer answered within 6 s", {{"round_seconds", 6.0}, {"printers", Json::array()}}},
  };
  // The columns are padded: the verdict takes 9 characters ("ok" and 7 spaces, "FAILED" and 3) and
  // the name 12 ("credential" and 2).
  EXPECT_EQ(status_text(report),
            "Marrowfen Connect " + std::string(VERSION) + " on Linux-6.1.0-x86_64\n"
            "Configuration directory: /home/ada/.config/Marrowfen Connect\n"
            "ok       enrolment   agent 1 of Bay \\x1b]0;owned\\x07\n"
            "ok       credential  the credential vault holds the agent's token\n"
            "FAILED   service     the service at http://s refused the agent's token (HTTP 401)\n"
            "FAILED   printers    no printer answered within 6 s\n"
            "Failed: service, printers.\n");
  // Compared as dumped text, so the order of keys counts: verdict and summary come first, then the
  // facts at the same level. The credential has no facts and adds nothing more.
  EXPECT_EQ(status_json(report).dump(),
            R"j({"version":")j" + std::string(VERSION) +
                R"j(","system":"Linux-6.1.0-x86_64","config_dir":"/home/ada/.config/Marrowfen Connect",)j"
            R"j("config_dir_exists":true,"checks":{)j"
            R"j("enrolment":{"verdict":"ok","summary":"agent 1 of Bay \u001b]0;owned\u0007","agent_id":"1",)j"
            R"j("warehouse":"Bay \u001b]0;owned\u0007"},)j"
            R"j("credential":{"verdict":"ok","summary":"the credential vault holds the agent's token"},)j"
            R"j("service":{"verdict":"failed","summary":"the service at http://s refused the agent's token (HTTP 401)",)j"
            R"j("http_status":401},)j"
            R"j("printers":{"verdict":"failed","summary":"no printer answered within 6 s","round_seconds":6.0,)j"
            R"j("printers":[]}},"passed":false})j");

  // The printers' check keeps its earlier failure, so the last line has to list two failed and two
  // skipped checks separately, each in report order.
  report.checks[0].verdict = Verdict::failed;
  report.checks[1].verdict = Verdict::skipped;
  report.checks[2].verdict = Verdict::skipped;
  report.config_dir_exists = false;
  const std::string text = status_text(report);
  EXPECT_THAT(text, HasSubstr("Configuration directory: /home/ada/.config/Marrowfen Connect (does not exist)\n"));
  EXPECT_THAT(text, HasSubstr("\nskipped  credential  "));
  EXPECT_THAT(text, ::testing::EndsWith("\nFailed: enrolment, printers. Not checked: credential, service.\n"));

  // config_dir_exists is still false here, so a missing directory alone does not stop a report
  // from passing.
  for (auto& check : report.checks) check.verdict = Verdict::ok;
  EXPECT_THAT(status_text(report), ::testing::EndsWith("\nAll checks passed.\n"));
  EXPECT_TRUE(status_json(report)["passed"].get<bool>());
}

}  // namespace
}  // namespace marrowfen::cli
