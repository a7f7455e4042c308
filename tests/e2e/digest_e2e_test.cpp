// The built marrowfen-connect checks a job's PDF against a digest that no code
// of this project computed: `sha256sum` (GNU coreutils) digests the file, the
// job is queued with that digest, and the program must print it. A digest that
// sha256sum gives for other bytes must fail the job. Network namespaces of the
// test's own, as for the other end-to-end tests (root only).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "netns_harness.h"
#include "platform/json/json.h"
#include "support/test_support.h"
#include "support/vault_support.h"

namespace marrowfen::e2e {
namespace {

using ::testing::HasSubstr;

// The 64 hexadecimal digits that `sha256sum` prints for a file.
std::string sha256sum(const fs::path& file) {
  int status = -1;
  const std::string output = shell("sha256sum -b " + quote(file.string()), &status);
  if (status != 0 || output.size() < 64) throw std::runtime_error("sha256sum failed on " + file.string());
  return output.substr(0, 64);
}

class DigestEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    MARROWFEN_REQUIRE_NETNS();
    MARROWFEN_REQUIRE_SYSTEM_VAULT();
    int status = -1;
    shell("sha256sum --version", &status);
    ASSERT_EQ(status, 0) << "sha256sum (GNU coreutils) is needed";
    network = std::make_unique<marrowfen::testing::NetnsPair>(network_options());
  }

  void TearDown() override {
    agent.reset();
    printer.reset();
    service.reset();
    network.reset();
  }

  std::map<std::string, std::string> agent_env() const {
    return {{"MARROWFEN_CONNECT_CONFIG_DIR", (dir / "config").string()}};
  }

  void start_all() {
    ASSERT_NO_FATAL_FAILURE(start_service_sim(network->a, dir.path(), service, service_url));

    printer = start_in(network->b,
                       {MARROWFEN_PRINTER_SIM, "--name", "Label Desk", "--output", (dir / "printed").string()}, {},
                       dir.path(), "printer");
    ASSERT_TRUE(eventually([&] { return printer->out().find("http listening") != std::string::npos; }, 10))
        << printer->err();
    printer_key = "http://" + network->b_ip + ":8100|Label Desk";

    auto pair = start_in(network->a, {MARROWFEN_CONNECT, "pair", "--server", service_url, "--code", "DEMO-PAIR"},
                         agent_env(), dir.path(), "pair");
    ASSERT_EQ(pair->wait(30), 0) << pair->err();
    agent = start_in(network->a, {MARROWFEN_CONNECT, "run"}, agent_env(), dir.path(), "agent");
    ASSERT_TRUE(eventually([&] {
      return agent->err().find("discovered 1 local printer(s)") != std::string::npos || agent->poll();
    }, 30)) << agent->err();
    ASSERT_FALSE(agent->poll()) << agent->err();
  }

  // Queues `pdf` with the digest given; the job's id.
  int enqueue(const fs::path& pdf, const std::string& digest) {
    Json job = json::loads(curl_in(network->a, "-X POST -H 'Content-Type: application/pdf' --data-binary @" + quote(pdf.string()) +
                                " --url-query " + quote("printer_key=" + printer_key) + " --url-query " +
                                quote("sha256=" + digest) + " " + quote(service_url + "/admin/jobs")));
    return job["id"].get<int>();
  }

  Json await_final(int id) {
    Json job;
    eventually([&] {
      job = json::loads(curl_in(network->a, quote(service_url + "/admin/jobs/" + std::to_string(id))));
      return job["state"] == "succeeded" || job["state"] == "failed";
    }, 30);
    return job;
  }

  marrowfen::testing::TempDir dir;
  std::unique_ptr<marrowfen::testing::NetnsPair> network;
  std::unique_ptr<Child> service, printer, agent;
  std::string service_url, printer_key;
};

TEST_F(DigestEndToEnd, JobIsCheckedAgainstTheDigestSha256sumComputed) {
  // A small label, and three MiB of varied bytes that cross the network in many pieces.
  std::string small = "%PDF-1.4\n% a label\n%%EOF\n";
  std::string large = "%PDF-1.4\n";
  for (std::size_t i = 0; large.size() < (std::size_t{3} << 20); ++i) {
    large += static_cast<char>((i * 131 + i / 7) % 256);
  }
  large += "\n%%EOF\n";
  marrowfen::testing::write_file(dir / "small.pdf", small);
  marrowfen::testing::write_file(dir / "large.pdf", large);
  const std::string small_digest = sha256sum(dir / "small.pdf");
  const std::string large_digest = sha256sum(dir / "large.pdf");
  ASSERT_NE(small_digest, large_digest);
  ASSERT_NO_FATAL_FAILURE(start_all());

  struct Case {
    const char* name;
    fs::path pdf;
    std::string digest;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"small label", dir / "small.pdf", small_digest, "succeeded"},
      {"three MiB", dir / "large.pdf", large_digest, "succeeded"},
      {"digest of the other file", dir / "small.pdf", large_digest, "failed"},
  };
  std::vector<int> ids;
  for (const auto& c : cases) ids.push_back(enqueue(c.pdf, c.digest));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Json job = await_final(ids[i]);
    EXPECT_EQ(job["state"], cases[i].state) << job.dump() << "\n" << agent->err();
    if (cases[i].state == "failed") {
      ASSERT_FALSE(job["statuses"].empty()) << job.dump();
      EXPECT_EQ(job["statuses"].back()["detail"], "Downloaded PDF checksum does not match the print job.");
    }
  }

  // What reached the printer is what sha256sum digested, byte for byte.
  std::vector<std::string> printed;
  for (auto& entry : fs::directory_iterator(dir / "printed")) {
    if (entry.path().extension() == ".pdf") printed.push_back(sha256sum(entry.path()));
  }
  std::sort(printed.begin(), printed.end());
  std::vector<std::string> expected = {small_digest, large_digest};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(printed, expected);

  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(15), 0) << agent->err();
}

}  // namespace
}  // namespace marrowfen::e2e
