// What sign-in and pairing share: the body they send, the bounds of their one
// exchange with the address the user typed, and what they store. The faults
// come from raw servers on loopback: a compressed bomb, an answer without end,
// one announced too large, and one trickled a byte at a time.

#include "auth/enrolment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "auth/sign_in.h"
#include "local_servers.h"
#include "marrowfen/version.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/vault/vault.h"
#include "support/compression.h"
#include "support/test_support.h"
#include "support/vault_support.h"

namespace marrowfen::auth {
namespace {

using testing::RawServer;

TEST(EnrolmentRequest, IsBoundedLikeEveryOtherAnswerOfTheService) {
  Json own = Json::object();
  own["code"] = "C-1";
  http::Request request = enrolment_request("https://m.example/api/v1/agents/pair", enrolment_body(own, "Desk PC"),
                                            {{"User-Agent", "ua"}});
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(json::dumps(*request.json),
            json::dumps(Json{{"code", "C-1"}, {"name", "Desk PC"}, {"platform", sysinfo::os_name()}, {"version", VERSION}}));
  EXPECT_EQ(request.headers.at("User-Agent"), "ua");
  EXPECT_EQ(request.timeout.connect, 20.0);
  EXPECT_EQ(request.timeout.read, 20.0);
  ASSERT_TRUE(request.timeout.total.has_value());
  EXPECT_EQ(*request.timeout.total, 60.0);
  ASSERT_TRUE(request.body_limit.has_value());
  EXPECT_EQ(request.body_limit->bytes, std::size_t{4} << 20);
  EXPECT_EQ(request.body_limit->over, http::BodyLimit::Over::Fail);
  // Without a computer name, the host name.
  EXPECT_EQ((*enrolment_body(Json::object(), "").find("name")), sysinfo::host_name());
}

const std::string JSON_HEAD = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";

struct FaultCase {
  const char* label;
  std::function<void(RawServer::Socket, RawServer&)> serve;
};

std::ostream& operator<<(std::ostream& out, const FaultCase& c) { return out << c.label; }

FaultCase bomb() {
  // 64 MiB of blanks inside a JSON text, gzip-compressed to about 64 KiB.
  static const std::string body = testing::gzip("{\"token\": \"" + std::string(std::size_t{64} << 20, ' ') + "\"}");
  return {"compressed bomb", [](RawServer::Socket fd, RawServer&) {
            RawServer::read_request(fd);
            RawServer::send_all(fd, JSON_HEAD + "Content-Encoding: gzip\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body);
          }};
}

FaultCase endless() {
  return {"answer without end", [](RawServer::Socket fd, RawServer&) {
            RawServer::read_request(fd);
            if (!RawServer::send_all(fd, JSON_HEAD + "Transfer-Encoding: chunked\r\n\r\n")) return;
            const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
            // Far beyond any bound; it does end (a blank JSON text), so a
            // client without a bound fails the test rather than the machine.
            for (int i = 0; i < 1024; ++i)
              if (!RawServer::send_all(fd, chunk)) return;
            RawServer::send_all(fd, "0\r\n\r\n");
          }};
}

FaultCase announced() {
  return {"announced too large", [](RawServer::Socket fd, RawServer&) {
            RawServer::read_request(fd);
            const std::string body = "{\"token\": \"" + std::string(5000000, ' ') + "\"}";
            RawServer::send_all(fd, JSON_HEAD + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
          }};
}

class EnrolmentBounds : public ::testing::TestWithParam<FaultCase> {
 protected:
  testing::ScopedMemoryVault vault;
  testing::TempDir dir;
  testing::ScopedEnv config_env{"MARROWFEN_CONNECT_CONFIG_DIR", dir.path().string()};
};

// Sign-in and pairing alike fail on such answers, within the bound, and store nothing.
TEST_P(EnrolmentBounds, AnswerOverTheLimitFailsTheEnrolment) {
  RawServer server(GetParam().serve);
  LoginRequest login;
  login.server_url = server.url("");
  login.email = "ops@marrowfen.example";
  login.password = "secret";
  try {
    login_with_password(login);
    ADD_FAILURE() << "sign-in succeeded";
  } catch (const http::RequestFailure& failure) {
    EXPECT_EQ(failure.kind(), http::FailureKind::OtherRequestFailure) << failure.what();
  } catch (const std::exception& other) {
    ADD_FAILURE() << "not a request failure: " << other.what();
  }
  try {
    send_enrolment(enrolment_request(server.url("/api/v1/agents/pair"), enrolment_body(Json::object(), "")));
    ADD_FAILURE() << "pairing exchange succeeded";
  } catch (const http::RequestFailure& failure) {
    EXPECT_EQ(failure.kind(), http::FailureKind::OtherRequestFailure) << failure.what();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
}

INSTANTIATE_TEST_SUITE_P(Faults, EnrolmentBounds, ::testing::Values(bomb(), endless(), announced()),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// A server that keeps every single wait short is cut off by the total
// time-out (shortened here from its 60 s, which the request above carries).
TEST(EnrolmentTotalTimeout, TricklingAnswerEndsAtTheTotalBound) {
  RawServer server([](RawServer::Socket fd, RawServer& self) {
    RawServer::read_request(fd);
    if (!RawServer::send_all(fd, JSON_HEAD + "Content-Length: 1000\r\n\r\n")) return;
    for (int i = 0; i < 1000 && RawServer::send_all(fd, " "); ++i) self.hold(std::chrono::milliseconds(50));
  });
  http::Request request = enrolment_request(server.url("/api/v1/agents/login"), enrolment_body(Json::object(), ""));
  request.timeout.total = 1.0;
  const auto start = std::chrono::steady_clock::now();
  try {
    send_enrolment(request);
    ADD_FAILURE() << "the trickle was read to its end";
  } catch (const http::RequestFailure& failure) {
    EXPECT_EQ(failure.kind(), http::FailureKind::TransportFailure) << failure.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace marrowfen::auth
