// The service API client against a loopback server: what each call sends, how
// answers become results or failures, and the verified download.

#include "client/marrowfen_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/config_store.h"
#include "marrowfen/version.h"
#include "platform/digest/sha256.h"
#include "platform/sysinfo/sysinfo.h"
#include "support/compression.h"
#include "support/loopback_server.h"
#include "support/test_support.h"
#include "support/vault_support.h"

namespace marrowfen::client {
namespace {

using digest::sha256_hex;
using testing::gzip;
using testing::LoopbackServer;
using testing::ReceivedRequest;

constexpr const char* TOKEN = "agent-token-123";
const std::string PDF = "%PDF-1.7\nbody of a small label\n%%EOF\n";

// Every route answers `status` with `body`.
std::function<void(httplib::Server&)> answer_everything(int status, std::string body,
                                                        std::string type = "application/json") {
  return [=](httplib::Server& server) {
    auto handler = [=](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(body, type);
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
  };
}

class MarrowfenClientTest : public ::testing::Test {
 protected:
  config::AgentConfig config_for(const LoopbackServer& server, const std::string& suffix = "//") {
    config::AgentConfig config;
    config.server_url = server.url() + suffix;
    config.agent_id = "7";
    config.warehouse = "Main";
    config.warehouse_id = "1";
    vault->store(config::SERVICE_NAME, config.credential_key(), TOKEN);
    return config;
  }

  testing::ScopedMemoryVault vault;
};

struct CallCase {
  const char* name;
  std::function<void(MarrowfenClient&)> call;
  const char* method;
  const char* path;
  std::optional<Json> body;
};

TEST_F(MarrowfenClientTest, EachCallSendsItsRequestWithTheSessionHeaders) {
  discovery::Printer printer{"http://10.0.0.5:9100|Desk", "Desk", "http://10.0.0.5:9100", "A6", true, 5.0, "10.0.0.5"};
  Json one_printer = Json::object();
  one_printer["printers"] = Json::array({printer.api_dict()});
  Json heartbeat = Json::object();
  heartbeat["version"] = VERSION;
  heartbeat["platform"] = sysinfo::os_description();
  auto status_body = [](const char* status, const std::string& detail) {
    Json body = Json::object();
    body["status"] = status;
    body["detail"] = detail;
    return body;
  };
  const std::vector<CallCase> cases = {
      {"heartbeat", [](MarrowfenClient& c) { c.heartbeat(); }, "POST", "/api/v1/agents/heartbeat", heartbeat},
      {"no printers", [](MarrowfenClient& c) { c.report_printers({}); }, "PUT", "/api/v1/agents/printers",
       Json::parse(R"({"printers": []})")},
      {"one printer", [&](MarrowfenClient& c) { c.report_printers({printer}); }, "PUT", "/api/v1/agents/printers",
       one_printer},
      {"revoke", [](MarrowfenClient& c) { c.revoke(); }, "POST", "/api/v1/agents/logout", std::nullopt},
      {"next job", [](MarrowfenClient& c) { c.next_job(); }, "GET", "/api/v1/agents/jobs/next", std::nullopt},
      {"status, numeric id", [](MarrowfenClient& c) { c.status(Json(42), "printing"); }, "POST",
       "/api/v1/agents/jobs/42/status", status_body("printing", "")},
      {"status, text id and non-ASCII detail",
       [](MarrowfenClient& c) { c.status(Json("j-9"), "failed", "Drucker \xc3\xbc" "berhitzt"); }, "POST",
       "/api/v1/agents/jobs/j-9/status", status_body("failed", "Drucker \xc3\xbc" "berhitzt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(answer_everything(200, "{}"));
    MarrowfenClient client(config_for(server));
    c.call(client);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const ReceivedRequest& r = requests[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.path);
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + TOKEN);
    EXPECT_EQ(r.header("User-Agent"), USER_AGENT);
    if (c.body) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.body, json::dumps(*c.body));  // member order, one line, \u escapes
    } else {
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST_F(MarrowfenClientTest, ErrorStatusesRaiseStatusFailureFromEveryCall) {
  const std::vector<std::pair<const char*, std::function<void(MarrowfenClient&)>>> calls = {
      {"heartbeat", [](MarrowfenClient& c) { c.heartbeat(); }},
      {"report_printers", [](MarrowfenClient& c) { c.report_printers({}); }},
      {"revoke", [](MarrowfenClient& c) { c.revoke(); }},
      {"next_job", [](MarrowfenClient& c) { c.next_job(); }},
      {"status", [](MarrowfenClient& c) { c.status(Json(1), "succeeded"); }},
      {"download", [](MarrowfenClient& c) {
         c.download(read_job(Json{{"download_url", c.base() + "/file"}, {"sha256", sha256_hex("")}}));
       }},
  };
  for (int status : {400, 401, 404, 429, 500, 503, 599}) {
    LoopbackServer server(answer_everything(status, R"({"error": "no"})"));
    MarrowfenClient client(config_for(server));
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(status));
      try {
        call(client);
        ADD_FAILURE() << "no failure";
      } catch (const http::RequestFailure& failure) {
        EXPECT_EQ(failure.kind(), http::FailureKind::StatusFailure);
        EXPECT_EQ(failure.status_code(), status);
      }
    }
  }
  // Anything below 400 is a success.
  LoopbackServer server(answer_everything(202, ""));
  MarrowfenClient client(config_for(server));
  EXPECT_NO_THROW(client.heartbeat());
  EXPECT_NO_THROW(client.revoke());
}

TEST_F(MarrowfenClientTest, NextJobAnswers) {
  struct Case {
    int status;
    const char* body;
    const char* type;
    std::optional<Json> job;               // expected result when no failure
    std::optional<http::FailureKind> failure;
  };
  const std::vector<Case> cases = {
      {204, R"({"id": 1})", "application/json", std::nullopt, std::nullopt},
      {200, "null", "application/json", Json(nullptr), std::nullopt},
      {200, "{}", "application/json", Json::object(), std::nullopt},
      {200, R"({"id": 5, "sha256": "ab"})", "application/json", Json{{"id", 5}, {"sha256", "ab"}}, std::nullopt},
      {200, "", "application/json", std::nullopt, http::FailureKind::BodyNotJson},
      {200, "<html><body>Gateway</body></html>", "text/html", std::nullopt, http::FailureKind::BodyNotJson},
      {404, "not json", "text/plain", std::nullopt, http::FailureKind::StatusFailure},
      {500, "{}", "application/json", std::nullopt, http::FailureKind::StatusFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    LoopbackServer server(answer_everything(c.status, c.body, c.type));
    MarrowfenClient client(config_for(server));
    if (c.failure) {
      try {
        client.next_job();
        ADD_FAILURE() << "no failure";
      } catch (const http::RequestFailure& failure) {
        EXPECT_EQ(failure.kind(), *c.failure);
      }
    } else {
      EXPECT_EQ(client.next_job(), c.job);
    }
  }
}

TEST_F(MarrowfenClientTest, StatusDetailIsCutToTwoThousandCharacters) {
  const std::string e_acute = "\xc3\xa9";      // two bytes, one character
  const std::string emoji = "\xf0\x9f\x96\xa8";  // four bytes, one character (U+1F5A8)
  struct Case {
    std::string detail;
    std::string sent;
  };
  const std::string a1999(1999, 'a');
  const std::vector<Case> cases = {
      {a1999 + e_acute + emoji + "tail", a1999 + e_acute},
      {a1999 + emoji, a1999 + emoji},  // exactly 2000 characters stay whole
      {std::string(2500, 'x'), std::string(2000, 'x')},
      {"short", "short"},
  };
  for (const auto& c : cases) {
    LoopbackServer server(answer_everything(200, "{}"));
    MarrowfenClient client(config_for(server));
    client.status(Json(3), "failed", c.detail);
    Json sent = json::loads(server.requests().at(0).body);
    EXPECT_EQ(sent["detail"].get<std::string>(), c.sent);
  }
}

TEST_F(MarrowfenClientTest, DownloadChecksTheDigestOfTheDecodedBody) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/file", [](const httplib::Request&, httplib::Response& r) { r.set_content(PDF, "application/pdf"); });
    s.Get("/gzip", [](const httplib::Request&, httplib::Response& r) {
      r.set_header("Content-Encoding", "gzip");
      r.set_content(gzip(PDF), "application/pdf");
    });
  });
  MarrowfenClient client(config_for(server));
  const std::string digest = sha256_hex(PDF);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    Json job;
    std::optional<std::string> error;  // none: the PDF comes back
    size_t requests;                   // requests the server saw
  };
  const std::string file = server.url() + "/file";
  const std::vector<Case> cases = {
      {"matching digest", Json{{"download_url", file}, {"sha256", digest}}, std::nullopt, 1},
      {"gzip content encoding", Json{{"download_url", server.url() + "/gzip"}, {"sha256", digest}}, std::nullopt, 1},
      {"upper-case digest", Json{{"download_url", file}, {"sha256", upper}}, CHECKSUM_MISMATCH, 1},
      {"digest with a blank", Json{{"download_url", file}, {"sha256", digest + " "}}, CHECKSUM_MISMATCH, 1},
      {"digest of other bytes", Json{{"download_url", file}, {"sha256", sha256_hex("x")}}, CHECKSUM_MISMATCH, 1},
      {"digest not text", Json{{"download_url", file}, {"sha256", nullptr}}, CHECKSUM_MISMATCH, 1},
      {"no sha256", Json{{"download_url", file}}, "'sha256'", 1},
      {"no download_url", Json{{"sha256", digest}}, "'download_url'", 0},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.error) {
      EXPECT_EQ(client.download(read_job(c.job)), PDF);
    } else {
      try {
        client.download(read_job(c.job));
        ADD_FAILURE() << "no failure";
      } catch (const KeyError& e) {
        EXPECT_EQ(e.what(), *c.error);
      } catch (const ValueError& e) {
        EXPECT_EQ(e.what(), *c.error);
      }
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), seen + c.requests);
    if (c.requests) {
      EXPECT_EQ(requests.back().header("Authorization"), std::string("Bearer ") + TOKEN);
    }
    seen = requests.size();
  }
}

// The digest grows as the bytes arrive: a million "a" sent in chunks of every
// size from 1 to 997 bytes, checked against the published value, and the same
// bytes with one changed on the way refused.
TEST_F(MarrowfenClientTest, DownloadArrivingInManySmallPiecesIsCheckedAgainstThePublishedDigest) {
  constexpr const char* MILLION_A = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  auto serve = [](char changed) {
    return [changed](const httplib::Request&, httplib::Response& r) {
      r.set_chunked_content_provider("application/pdf", [changed](size_t offset, httplib::DataSink& sink) {
        constexpr size_t TOTAL = 1'000'000;
        if (offset >= TOTAL) {
          sink.done();
          return true;
        }
        // Chunk sizes cycle through 1..997, so pieces end at every offset of a block.
        const size_t size = std::min<size_t>(TOTAL - offset, 1 + (offset * 7) % 997);
        std::string chunk(size, 'a');
        if (offset <= 500'000 && 500'000 < offset + size) chunk[500'000 - offset] = changed;
        return sink.write(chunk.data(), chunk.size());
      });
    };
  };
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/pieces", serve('a'));
    s.Get("/changed", serve('b'));
  });
  MarrowfenClient client(config_for(server));
  EXPECT_EQ(client.download(read_job(Json{{"download_url", server.url() + "/pieces"}, {"sha256", MILLION_A}})),
            std::string(1'000'000, 'a'));
  try {
    client.download(read_job(Json{{"download_url", server.url() + "/changed"}, {"sha256", MILLION_A}}));
    ADD_FAILURE() << "no failure";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), CHECKSUM_MISMATCH);
  }
}

TEST_F(MarrowfenClientTest, ServiceAnswersAreBoundedAndTheDownloadHasABoundOfItsOwn) {
  // Valid JSON just over the 4 MiB that any answer of the service may hold.
  const std::string huge = "{\"id\": 5, \"padding\": \"" + std::string(SERVICE_ANSWER_LIMIT, 'x') + "\"}";
  LoopbackServer server(answer_everything(200, huge));
  MarrowfenClient client(config_for(server));
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"heartbeat", [&] { client.heartbeat(); }},
      {"next_job", [&] { client.next_job(); }},
      {"status", [&] { client.status(5, "succeeded"); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    try {
      call();
      ADD_FAILURE() << "no failure";
    } catch (const http::RequestFailure& failure) {
      EXPECT_EQ(failure.kind(), http::FailureKind::OtherRequestFailure);
      EXPECT_NE(std::string(failure.what()).find("is larger than the limit of 4 MiB"), std::string::npos)
          << failure.what();
    }
  }
  EXPECT_EQ(client.download(read_job(Json{{"download_url", server.url() + "/file"}, {"sha256", sha256_hex(huge)}})),
            huge);

  client.download_bounds().max_bytes = 1 << 20;
  try {
    client.download(read_job(Json{{"download_url", server.url() + "/file"}, {"sha256", sha256_hex(huge)}}));
    ADD_FAILURE() << "no failure";
  } catch (const http::RequestFailure& failure) {
    EXPECT_EQ(failure.kind(), http::FailureKind::OtherRequestFailure);
    EXPECT_NE(std::string(failure.what()).find("is larger than the limit of 1 MiB"), std::string::npos)
        << failure.what();
  }
}

TEST_F(MarrowfenClientTest, DownloadOfARelativeUrlFailsWithoutResolvingAgainstTheServer) {
  LoopbackServer server(answer_everything(200, PDF, "application/pdf"));
  MarrowfenClient client(config_for(server));
  try {
    client.download(read_job(Json{{"download_url", "/api/v1/agents/jobs/1/file"}, {"sha256", sha256_hex(PDF)}}));
    ADD_FAILURE() << "no failure";
  } catch (const http::RequestFailure& failure) {
    EXPECT_EQ(failure.kind(), http::FailureKind::OtherRequestFailure);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(MarrowfenClientTest, DownloadRedirectedToAnotherOriginLeavesTheTokenBehind) {
  LoopbackServer elsewhere(answer_everything(200, PDF, "application/pdf"));
  LoopbackServer service([&](httplib::Server& s) {
    s.Get("/file", [&](const httplib::Request&, httplib::Response& r) { r.set_redirect(elsewhere.url() + "/pdf"); });
  });
  MarrowfenClient client(config_for(service));
  EXPECT_EQ(client.download(read_job(Json{{"download_url", service.url() + "/file"}, {"sha256", sha256_hex(PDF)}})),
            PDF);
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_FALSE(elsewhere.requests()[0].has_header("Authorization"));
}

// The download carries the session's token, so it never goes over plain http
// to a host other than this computer. Every request goes to a loopback proxy,
// so a download that wrongly went out would show there, token and all, and
// nothing leaves this computer.
TEST_F(MarrowfenClientTest, DownloadNeverSendsTheTokenOverPlainHttpToAnotherHost) {
  LoopbackServer proxy(answer_everything(200, PDF, "application/pdf"));
  testing::ScopedEnv http_proxy("http_proxy", proxy.url());
  testing::ScopedEnv no_proxy("no_proxy", std::nullopt);
  testing::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  MarrowfenClient client(config_for(proxy));
  const std::string port = std::to_string(proxy.port());
  struct Case {
    std::string url;
    bool refused;
  };
  const Case cases[] = {
      {"http://printer.example/label.pdf", true},
      {"HTTP://Printer.Example:8080/label.pdf", true},
      {"http://10.1.2.3/label.pdf", true},
      {"http://0.0.0.0:" + port + "/label.pdf", true},
      {"http://127.0.0.1.example/label.pdf", true},
      {"http://localhost.example/label.pdf", true},
      {"http://[::2]/label.pdf", true},
      {"http://[::ffff:10.1.2.3]/label.pdf", true},
      {"http://127.0.0.1:" + port + "/label.pdf", false},
      {"http://LOCALHOST:" + port + "/label.pdf", false},
      {"http://127.9.8.7:" + port + "/label.pdf", false},
      {"http://[::1]:" + port + "/label.pdf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const size_t before = proxy.requests().size();
    std::string refusal;
    try {
      client.download(read_job(Json{{"download_url", c.url}, {"sha256", sha256_hex(PDF)}}));
    } catch (const ValueError& e) {
      refusal = e.what();
    } catch (const http::RequestFailure&) {
      // Reached for the address, not refused (this computer may not listen there).
    }
    if (c.refused) {
      EXPECT_EQ(refusal, DOWNLOAD_NEEDS_HTTPS);
      EXPECT_EQ(proxy.requests().size(), before);
    } else {
      EXPECT_EQ(refusal, "");
    }
  }
  for (const auto& request : proxy.requests()) {
    EXPECT_THAT(request.target, ::testing::Not(::testing::HasSubstr("example")));
  }
}

TEST_F(MarrowfenClientTest, ConstructionReadsTheTokenOnceAndKeepsTheSessionsOtherHeaders) {
  LoopbackServer server(answer_everything(200, "{}"));
  config::AgentConfig config = config_for(server, "///");

  auto session = std::make_shared<http::HttpSession>();
  session->headers()["X-Trace"] = "kept";
  MarrowfenClient client(config, session);
  EXPECT_EQ(&client.session(), session.get());
  EXPECT_EQ(client.base(), server.url());
  vault->store(config::SERVICE_NAME, config.credential_key(), "a-newer-token");
  client.heartbeat();
  const ReceivedRequest r = server.requests().at(0);
  EXPECT_EQ(r.target, "/api/v1/agents/heartbeat");
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + TOKEN);
  EXPECT_EQ(r.header("X-Trace"), "kept");

  // No token, or no usable vault: the store's messages.
  config::AgentConfig unknown = config;
  unknown.agent_id = "8";
  try {
    MarrowfenClient missing(unknown);
    ADD_FAILURE() << "constructed without a token";
  } catch (const config::ConfigError& e) {
    EXPECT_STREQ(e.what(), config::CREDENTIAL_MISSING);
  }
  vault->set_fail(true);
  try {
    MarrowfenClient locked(config);
    ADD_FAILURE() << "constructed without a vault";
  } catch (const config::ConfigError& e) {
    EXPECT_STREQ(e.what(), config::VAULT_UNAVAILABLE);
  }
}

}  // namespace
}  // namespace marrowfen::client
