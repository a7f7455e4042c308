// The service simulator that the end-to-end tests and the demo lean on: its
// sign-in and pairing answers, tokens, long poll, downloads, status recording
// and run-time faults.

#include "service_sim.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include "marrowfen/version.h"
#include "platform/digest/sha256.h"
#include "support/reused_connection.h"

#include <chrono>
#include <future>
#include <thread>

namespace marrowfen::sim {
namespace {

using digest::sha256_hex;

class ServiceSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SimOptions options = demo_options();
    options.port = 0;
    options.hold_seconds = 30;
    options.log_requests = false;
    service = std::make_unique<ServiceSim>(options);
    service->start();
  }

  httplib::Client client() const {
    httplib::Client c(service->url());
    c.set_read_timeout(40);
    return c;
  }

  httplib::Result post(const std::string& path, const SimJson& body, const std::string& token = "") const {
    auto c = client();
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return c.Post(path.c_str(), headers, body.dump(), "application/json");
  }

  httplib::Result get(const std::string& path, const std::string& token) const {
    auto c = client();
    return c.Get(path.c_str(), httplib::Headers{{"Authorization", "Bearer " + token}});
  }

  std::string login(const std::string& email, const std::string& warehouse_id = "") const {
    auto result = post("/api/v1/agents/login", {{"email", email}, {"password", "marrowfen-demo"},
                                                {"warehouse_id", warehouse_id}, {"name", "t"}});
    EXPECT_EQ(result->status, 200);
    return SimJson::parse(result->body)["token"].get<std::string>();
  }

  std::unique_ptr<ServiceSim> service;
};

TEST_F(ServiceSimTest, SignInAndPairingAnswers) {
  struct Case {
    std::string path;
    SimJson body;
    int status;
    std::vector<std::string> members;
  };
  const std::vector<Case> cases = {
      {"/api/v1/agents/login", {{"email", "demo@marrowfen.example"}, {"password", "marrowfen-demo"}, {"warehouse_id", ""}},
       200, {"token", "agent_id", "warehouse", "warehouse_id", "email", "role"}},
      {"/api/v1/agents/login", {{"email", "demo@marrowfen.example"}, {"password", "nope"}, {"warehouse_id", ""}},
       401, {"error"}},
      {"/api/v1/agents/login", {{"email", "multi@marrowfen.example"}, {"password", "marrowfen-demo"}, {"warehouse_id", ""}},
       409, {"error", "requires_warehouse", "warehouses"}},
      {"/api/v1/agents/login",
       {{"email", "multi@marrowfen.example"}, {"password", "marrowfen-demo"}, {"warehouse_id", "2"}}, 200,
       {"token", "agent_id", "warehouse", "warehouse_id"}},
      {"/api/v1/agents/login",
       {{"email", "multi@marrowfen.example"}, {"password", "marrowfen-demo"}, {"warehouse_id", "9"}}, 403, {"error"}},
      {"/api/v1/agents/pair", {{"code", "DEMO-PAIR"}, {"name", "x"}}, 200, {"agent_id", "warehouse", "token"}},
      {"/api/v1/agents/pair", {{"code", "WRONG"}, {"name", "x"}}, 404, {"error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto result = post(c.path, c.body);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    SimJson answer = SimJson::parse(result->body);
    for (const auto& member : c.members) EXPECT_TRUE(answer.contains(member)) << member;
  }
}

TEST_F(ServiceSimTest, OnlyLiveIssuedTokensPass) {
  const std::string token = login("demo@marrowfen.example");
  EXPECT_EQ(post("/api/v1/agents/heartbeat", {{"version", VERSION}}, token)->status, 200);
  EXPECT_EQ(post("/api/v1/agents/heartbeat", {{"version", VERSION}}, "made-up")->status, 401);
  EXPECT_EQ(post("/api/v1/agents/heartbeat", {{"version", VERSION}})->status, 401);
  EXPECT_EQ(post("/api/v1/agents/logout", SimJson::object(), token)->status, 200);
  EXPECT_EQ(post("/api/v1/agents/heartbeat", {{"version", VERSION}}, token)->status, 401);
}

TEST_F(ServiceSimTest, JobRoundTrip) {
  const std::string token = login("demo@marrowfen.example");
  const std::string other = login("multi@marrowfen.example", "2");
  const std::string pdf = "%PDF-1.4 label";

  // A poll that is waiting gets the job as soon as it is queued (long before
  // its 30-second hold is over).
  auto waiting = std::async(std::launch::async, [&] { return get("/api/v1/agents/jobs/next", token); });
  for (int i = 0; i < 1000 && service->waiting_polls() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(service->waiting_polls(), 1);
  SimJson queued = service->enqueue_job(pdf, {{"printer_key", "http://10.0.0.2:9100|Desk"}, {"copies", "2"}});
  auto result = waiting.get();
  ASSERT_EQ(result->status, 200);
  SimJson job = SimJson::parse(result->body);
  EXPECT_EQ(job["id"], queued["id"]);
  EXPECT_EQ(job["sha256"], sha256_hex(pdf));
  EXPECT_EQ(job["copies"], 2);
  EXPECT_EQ(job["printer"]["external_key"], "http://10.0.0.2:9100|Desk");

  const std::string file = job["download_url"].get<std::string>().substr(service->url().size());
  auto download = get(file, token);
  ASSERT_EQ(download->status, 200);
  EXPECT_EQ(download->body, pdf);
  EXPECT_EQ(get(file, other)->status, 404);  // another warehouse's agent

  const std::string status_path = "/api/v1/agents/jobs/" + std::to_string(job["id"].get<int>()) + "/status";
  EXPECT_EQ(post(status_path, {{"status", "printing"}, {"detail", "Submitting"}}, token)->status, 200);
  EXPECT_EQ(post(status_path, {{"status", "succeeded"}, {"detail", ""}}, token)->status, 200);
  SimJson seen = service->jobs().at(0);
  EXPECT_EQ(seen["state"], "succeeded");
  EXPECT_EQ(seen["statuses"].size(), 2u);

  // Nothing left: 204 once the hold is over.
  auto c = client();
  ASSERT_TRUE(c.Post("/admin/hold", R"({"seconds": 0.2})", "application/json"));
  EXPECT_EQ(get("/api/v1/agents/jobs/next", token)->status, 204);
}

// A service hands a job out again when its agent went away without a final
// status: at once on the operator's word, or once the redelivery time has
// passed since its last delivery or status; never a job with a final status.
TEST_F(ServiceSimTest, JobsWithoutAFinalStatusGoOutAgain) {
  const std::string token = login("demo@marrowfen.example");
  const auto a = service->enqueue_job("%PDF a", {})["id"].get<int>();
  const auto b = service->enqueue_job("%PDF b", {})["id"].get<int>();
  auto next = [&] {
    auto result = get("/api/v1/agents/jobs/next", token);
    return result->status == 200 ? SimJson::parse(result->body)["id"].get<int>() : 0;
  };
  auto status = [&](int id, const std::string& word) {
    return post("/api/v1/agents/jobs/" + std::to_string(id) + "/status", {{"status", word}, {"detail", ""}}, token)
        ->status;
  };
  auto admin = [&](const std::string& path, const SimJson& body) {
    return client().Post(path.c_str(), body.dump(), "application/json")->status;
  };
  auto seen = [&](int id) { return service->jobs().at(id - a); };

  ASSERT_EQ(admin("/admin/hold", {{"seconds", 0.1}}), 200);
  EXPECT_EQ(next(), a);
  EXPECT_EQ(next(), b);
  EXPECT_EQ(status(a, "printing"), 200);
  EXPECT_EQ(status(b, "succeeded"), 200);
  EXPECT_EQ(next(), 0);

  EXPECT_EQ(admin("/admin/jobs/" + std::to_string(a) + "/requeue", {}), 200);
  EXPECT_EQ(admin("/admin/jobs/999/requeue", {}), 404);
  EXPECT_EQ(next(), a);
  EXPECT_EQ(seen(a)["deliveries"], 2);

  ASSERT_EQ(admin("/admin/hold", {{"seconds", 5}}), 200);
  ASSERT_EQ(admin("/admin/redeliver", {{"seconds", 0.5}}), 200);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(next(), a);   // after its half second, within the poll; b has its final status
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(seen(a)["deliveries"], 3);
  EXPECT_EQ(status(a, "unknown"), 200);
  ASSERT_EQ(admin("/admin/hold", {{"seconds", 0.7}}), 200);
  EXPECT_EQ(next(), 0);   // longer than the redelivery time

  EXPECT_EQ(status(b, "failed"), 200);   // a final status sent twice is counted twice
  EXPECT_EQ(seen(a)["final_statuses"], 1);
  EXPECT_EQ(seen(b)["final_statuses"], 2);
}

TEST_F(ServiceSimTest, AnswersAReusedConnectionWithoutDelay) {
  const std::string token = login("demo@marrowfen.example");
  const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  auto times = marrowfen::testing::reused_connection_times(
      "127.0.0.1", service->port(), 9, [&](httplib::Client& c) {
        return c.Post("/api/v1/agents/heartbeat", auth, R"({"version": "0.3.4"})", "application/json");
      });
  EXPECT_LT(marrowfen::testing::median(times), marrowfen::testing::NO_STALL_BOUND)
      << ::testing::PrintToString(times);
}

TEST_F(ServiceSimTest, EnqueueTakesItsParametersFromTheQueryOnly) {
  // curl --data-binary sends a form content type; the PDF bytes must not be read as a form.
  const std::string pdf = "%PDF a&sha256=bad&copies=9&omit=sha256";
  auto c = client();
  c.set_url_encode(false);  // the target goes out exactly as written here
  auto result = c.Post("/admin/jobs?printer_key=http%3A%2F%2F10.0.0.2%3A9100%7CDesk+A&copies=3", pdf,
                       "application/x-www-form-urlencoded");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 201);
  SimJson job = SimJson::parse(result->body);
  EXPECT_EQ(job["sha256"], sha256_hex(pdf));
  EXPECT_EQ(job["copies"], 3);
  EXPECT_EQ(job["printer"]["external_key"], "http://10.0.0.2:9100|Desk A");
}

TEST_F(ServiceSimTest, FaultsSwitchedAtRunTime) {
  const std::string token = login("demo@marrowfen.example");
  auto admin = client();
  auto heartbeat = [&] { return post("/api/v1/agents/heartbeat", SimJson::object(), token); };

  ASSERT_EQ(admin.Post("/admin/faults", R"({"kind": "503", "count": 2})", "application/json")->status, 200);
  EXPECT_EQ(heartbeat()->status, 503);
  EXPECT_EQ(heartbeat()->status, 503);
  EXPECT_EQ(heartbeat()->status, 200);

  ASSERT_EQ(admin.Post("/admin/faults", R"({"kind": "not_json", "path": "/api/v1/agents/jobs/next"})",
                       "application/json")->status, 200);
  auto html = get("/api/v1/agents/jobs/next", token);
  EXPECT_EQ(html->status, 200);
  EXPECT_TRUE(SimJson::parse(html->body, nullptr, false).is_discarded());
  EXPECT_EQ(heartbeat()->status, 200);  // other paths untouched
  ASSERT_EQ(admin.Delete("/admin/faults")->status, 200);

  ASSERT_EQ(admin.Post("/admin/faults", R"({"kind": "refuse", "seconds": 1})", "application/json")->status, 200);
  EXPECT_FALSE(heartbeat());  // refused
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto again = heartbeat();
    back = again && again->status == 200;
  }
  EXPECT_TRUE(back) << "not listening again on the same port";
}

}  // namespace
}  // namespace marrowfen::sim
