// The administrator's service commands in the process, over a service manager
// of the test's own (it records what it is asked and seals by a rule of its
// own), against a loopback stand-in of the service: what `service pair`
// stores and where, what `service remove` tells the service and deletes, and
// what `service status` checks.

#include "main/service_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config_store.h"
#include "config/service_store.h"
#include "journal/job_journal.h"
#include "journal/journal_medium.h"
#include "main/commands.h"
#include "marrowfen/version.h"
#include "platform/sync/clock.h"
#include "service/status_snapshot.h"
#include "support/loopback_server.h"
#include "support/test_support.h"
#include "support/vault_support.h"

namespace marrowfen::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* TOKEN = "tok-service-5d1e";

// A service manager that runs nothing: the unit's state is what the test
// says, and sealing reverses the secret behind a mark.
class RecordingService : public system_service::SystemService {
 public:
  system_service::UnitState unit{true, false, false, "inactive (dead)"};
  std::vector<std::string> calls;

  system_service::UnitState state() override { return unit; }
  void restart_if_running() override { calls.push_back("restart"); }
  void stop_and_disable() override { calls.push_back("stop and disable"); }
  std::string seal(const std::string& name, const std::string& secret) override {
    return "sealed " + name + ":" + std::string(secret.rbegin(), secret.rend());
  }
  std::string unseal(const std::string& name, const std::string& sealed) override {
    const std::string mark = "sealed " + name + ":";
    if (sealed.rfind(mark, 0) != 0) throw system_service::ServiceError("not sealed for " + name);
    const std::string reversed = sealed.substr(mark.size());
    return std::string(reversed.rbegin(), reversed.rend());
  }
};

class ServiceCommandsTest : public ::testing::Test {
 protected:
  ServiceCommandsTest() {
    server = std::make_unique<testing::LoopbackServer>([this](httplib::Server& s) {
      s.Post("/api/v1/agents/pair", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(std::string(R"({"agent_id": 17, "warehouse": "Night Shift", "token": ")") + TOKEN + "\"}",
                      "application/json");
      });
      s.Post("/api/v1/agents/logout", [this](const httplib::Request&, httplib::Response& r) {
        r.status = logout_status;
        r.set_content("{}", "application/json");
      });
      s.Post(R"(/api/v1/agents/jobs/([^/]+)/status)", [](const httplib::Request&, httplib::Response& r) {
        r.set_content("{}", "application/json");
      });
    });
    setting.places = {dir / "etc" / "marrowfen-connect", dir / "etc" / "credstore.encrypted" / "marrowfen-connect.token",
                      "marrowfen-connect.token", dir / "var" / "lib" / "marrowfen-connect",
                      dir / "run" / "marrowfen-connect"};
    setting.service = manager;
    setting.administrator = true;
  }
  ~ServiceCommandsTest() override { config::use_user_store(); }

  Options pairing() const {
    Options options;
    options.command = "service";
    options.subcommand = "pair";
    options.server = server->url();
    options.code = "K3Y";
    return options;
  }

  // What a command printed on standard output and error, and the text of
  // what it threw, if it did.
  struct Printed {
    std::string out, err, failure;
  };
  static Printed printed(const std::function<void()>& command) {
    Printed result;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    try {
      command();
    } catch (const std::exception& failure) {
      result.failure = failure.what();
    }
    result.out = ::testing::internal::GetCapturedStdout();
    result.err = ::testing::internal::GetCapturedStderr();
    return result;
  }

  std::string enrol() {
    const Printed result = printed([&] { enrol_service(pairing(), setting, &pair); });
    EXPECT_EQ(result.failure, "");
    return result.out;
  }

  std::vector<std::string> requested_paths() const {
    std::vector<std::string> paths;
    for (const auto& request : server->requests()) paths.push_back(request.path);
    return paths;
  }

  testing::TempDir dir;
  testing::ScopedEnv user_config{"MARROWFEN_CONNECT_CONFIG_DIR", (dir / "user").string()};
  testing::ScopedMemoryVault user_vault;
  std::shared_ptr<RecordingService> manager = std::make_shared<RecordingService>();
  ServiceSetting setting;
  int logout_status = 200;
  std::unique_ptr<testing::LoopbackServer> server;
};

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

TEST_F(ServiceCommandsTest, OnlyAnAdministratorEnrolsOrRemovesTheService) {
  setting.administrator = false;
  for (const auto& command : {std::function<void()>([&] { enrol_service(pairing(), setting, &pair); }),
                              std::function<void()>([&] { remove_service(setting); }),
                              std::function<void()>([&] { collect_service_status(setting, wall_time()); })}) {
    try {
      command();
      ADD_FAILURE() << "refused";
    } catch (const std::runtime_error& failure) {
      EXPECT_EQ(std::string(failure.what()),
                "The system service is managed by an administrator: run this command as root (sudo "
                "marrowfen-connect service ...).");
    }
  }
  EXPECT_TRUE(server->requests().empty());
  EXPECT_FALSE(fs::exists(dir / "etc"));
  EXPECT_TRUE(manager->calls.empty());
}

TEST_F(ServiceCommandsTest, PairEnrolsTheServiceNotTheUserAndRestartsItWhenItRuns) {
  manager->unit = {true, true, true, "active (running)"};
  const std::string out = enrol();
  EXPECT_THAT(out, HasSubstr("Paired with Night Shift as agent 17.\n"));
  EXPECT_THAT(out, HasSubstr("Restarted the system service with the new enrolment.\n"));
  EXPECT_THAT(manager->calls, ElementsAre("restart"));

  // The configuration in the service's directory, root's only; the token only
  // sealed, in a directory of root's only too.
  const fs::path config_file = setting.places.config_dir / "config.json";
  const Json stored = Json::parse(testing::read_file(config_file));
  EXPECT_EQ(stored["server_url"], server->url());
  EXPECT_EQ(stored["agent_id"], "17");
  EXPECT_EQ(stored["warehouse"], "Night Shift");
  EXPECT_EQ(mode_of(setting.places.config_dir), 0700u);
  EXPECT_EQ(mode_of(config_file), 0600u);
  const std::string sealed = testing::read_file(setting.places.credential_file);
  EXPECT_EQ(manager->unseal("marrowfen-connect.token", sealed), TOKEN);
  EXPECT_THAT(sealed, Not(HasSubstr(TOKEN)));
  EXPECT_EQ(mode_of(setting.places.credential_file), 0600u);
  EXPECT_EQ(mode_of(setting.places.credential_file.parent_path()), 0700u);
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    if (entry.is_regular_file()) EXPECT_THAT(testing::read_file(entry.path()), Not(HasSubstr(TOKEN))) << entry.path();

  // The user's own configuration and vault stay as they were.
  EXPECT_FALSE(fs::exists(dir / "user"));
  EXPECT_EQ(user_vault->fetch(config::SERVICE_NAME, server->url() + "|17"), std::nullopt);
}

TEST_F(ServiceCommandsTest, PairSaysHowToStartAServiceThatDoesNotRun) {
  const struct {
    system_service::UnitState unit;
    std::string says;
  } cases[] = {
      {{true, false, false, "inactive (dead)"}, "with systemctl enable --now marrowfen-connect."},
      {{true, true, false, "failed (failed)"}, "start it now with systemctl start marrowfen-connect."},
      {{false, false, false, "inactive (dead)"}, "its unit is not installed here"},
  };
  for (const auto& c : cases) {
    manager->unit = c.unit;
    EXPECT_THAT(enrol(), HasSubstr(c.says));
    EXPECT_TRUE(manager->calls.empty());
    EXPECT_TRUE(fs::exists(setting.places.credential_file));
  }
}

TEST_F(ServiceCommandsTest, RemoveStopsLogsOutAndDeletesTheEnrolment) {
  enrol();
  const Printed removed = printed([&] { remove_service(setting); });
  EXPECT_EQ(removed.failure, "");
  const std::string& out = removed.out;
  EXPECT_THAT(out, HasSubstr("Removed the system service's enrolment (agent 17 of Night Shift): logged out at "
                             "Marrowfen, its configuration and credential deleted, the service stopped and disabled."));
  EXPECT_THAT(manager->calls, ElementsAre("stop and disable"));
  EXPECT_THAT(requested_paths(), ElementsAre("/api/v1/agents/pair", "/api/v1/agents/logout"));
  EXPECT_EQ(server->requests().back().header("Authorization"), std::string("Bearer ") + TOKEN);
  EXPECT_FALSE(fs::exists(setting.places.config_dir / "config.json"));
  EXPECT_FALSE(fs::exists(setting.places.credential_file));

  // Again: nothing left to remove, and no request.
  EXPECT_THAT(printed([&] { remove_service(setting); }).out, HasSubstr("there is nothing to remove"));
  EXPECT_EQ(server->requests().size(), 2u);
}

// The service's job journal goes with its enrolment, once what it still owed
// Marrowfen was sent while the token was good.
TEST_F(ServiceCommandsTest, RemoveSendsWhatTheJournalOwesAndDeletesIt) {
  enrol();
  const config::AgentConfig enrolled = config::AgentConfig::load();
  const fs::path journal_file =
      setting.places.state_dir / journal::journal_file_name(enrolled.credential_key());
  journal::JobJournal::open(setting.places.state_dir, enrolled.credential_key())->outcome("5", "succeeded", "printed");
  ASSERT_TRUE(fs::exists(journal_file));

  const Printed removed = printed([&] { remove_service(setting); });

  EXPECT_EQ(removed.failure, "");
  EXPECT_THAT(removed.out, HasSubstr("its configuration, credential and job journal deleted"));
  EXPECT_THAT(requested_paths(),
              ElementsAre("/api/v1/agents/pair", "/api/v1/agents/jobs/5/status", "/api/v1/agents/logout"));
  EXPECT_FALSE(fs::exists(journal_file));
  EXPECT_FALSE(fs::exists(fs::path(journal_file.string() + ".lock")));
}

TEST_F(ServiceCommandsTest, RemoveGoesOnWhenTheServiceCannotBeTold) {
  enrol();
  logout_status = 503;
  const Printed removed = printed([&] { remove_service(setting); });
  EXPECT_EQ(removed.failure, "");
  const std::string& out = removed.out;
  EXPECT_THAT(removed.err, HasSubstr("warning: Marrowfen could not be told that agent 17 is gone"));
  EXPECT_THAT(out, HasSubstr("its configuration and credential deleted"));
  EXPECT_THAT(out, Not(HasSubstr("logged out")));
  EXPECT_FALSE(fs::exists(setting.places.config_dir / "config.json"));
  EXPECT_FALSE(fs::exists(setting.places.credential_file));
}

TEST_F(ServiceCommandsTest, StatusChecksEnrolmentCredentialUnitAndTheAgentsSnapshot) {
  manager->unit = {true, true, true, "active (running)"};
  enrol();
  const double now = wall_time();
  service::StatusSnapshot snapshot;
  snapshot.version = VERSION;
  snapshot.state = service::ServiceState::running;
  snapshot.started_at = now - 60;
  snapshot.updated_at = now - 2;
  snapshot.last_pass_at = now - 2;
  snapshot.next_sign_within = 300;
  snapshot.warehouse = "Night Shift";
  snapshot.agent_id = "17";
  fs::create_directories(setting.places.runtime_dir);
  service::write_snapshot(setting.places.runtime_dir / service::SNAPSHOT_FILE, snapshot);

  auto verdicts = [&](double at) {
    std::vector<std::string> words;
    for (const auto& check : collect_service_status(setting, at).checks)
      words.push_back(check.name + " " + std::string(verdict_word(check.verdict)));
    return words;
  };
  EXPECT_THAT(verdicts(now), ElementsAre("enrolment ok", "credential ok", "unit ok", "agent ok"));
  const StatusReport report = collect_service_status(setting, now);
  EXPECT_EQ(report.config_dir, setting.places.config_dir);
  EXPECT_THAT(report.checks[0].summary, HasSubstr("agent 17 of Night Shift at " + server->url()));
  EXPECT_THAT(status_text(report), Not(HasSubstr(TOKEN)));
  EXPECT_THAT(status_json(report).dump(), Not(HasSubstr(TOKEN)));

  // Its loop silent for longer than it promised: it may hang.
  EXPECT_THAT(verdicts(now + 400), ElementsAre("enrolment ok", "credential ok", "unit ok", "agent failed"));
  // A machine that no longer opens the credential (another machine's, a new TPM).
  testing::write_file(setting.places.credential_file, "sealed elsewhere");
  EXPECT_THAT(verdicts(now), ElementsAre("enrolment ok", "credential failed", "unit ok", "agent ok"));
  EXPECT_THAT(collect_service_status(setting, now).checks[1].summary,
              HasSubstr("this machine does not open the credential in " +
                        setting.places.credential_file.string() + " (not sealed for marrowfen-connect.token)"));
  fs::remove(setting.places.credential_file);
  manager->unit = {true, false, false, "inactive (dead)"};
  fs::remove(setting.places.runtime_dir / service::SNAPSHOT_FILE);
  EXPECT_THAT(verdicts(now), ElementsAre("enrolment ok", "credential failed", "unit failed", "agent failed"));
  fs::remove(setting.places.config_dir / "config.json");
  EXPECT_THAT(verdicts(now), ElementsAre("enrolment failed", "credential skipped", "unit failed", "agent failed"));
}

}  // namespace
}  // namespace marrowfen::cli
