// The peer rule of a request: which addresses a connection may reach, judged on
// the address it actually reached (every redirect's too), and that nothing is
// sent to a refused one, nor through a proxy.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "local_servers.h"
#include "platform/http/http.h"
#include "support/test_support.h"

namespace marrowfen::http {
namespace {

using ::testing::HasSubstr;
using marrowfen::testing::RawServer;
using marrowfen::testing::ScopedEnv;

TEST(PeerRule, JudgesTheAddressTheConnectionReached) {
  struct Case {
    const char* peer;
    const char* announced_from;
    bool allowed;
  };
  const Case cases[] = {
      // Addresses of the network: whoever announced them.
      {"10.0.0.5", "10.0.0.7", true},
      {"192.168.1.20", "", true},
      {"2001:db8::1", "10.0.0.7", true},
      {"fd00::5", "10.0.0.7", true},
      {"::ffff:10.0.0.5", "", true},
      // This computer, by any of its loopback addresses.
      {"127.0.0.1", "10.0.0.7", false},
      {"127.0.1.1", "10.0.0.7", false},
      {"127.0.0.1", "", false},
      {"::1", "10.0.0.7", false},
      {"::ffff:127.0.0.1", "10.0.0.7", false},
      {"0.0.0.0", "10.0.0.7", false},
      {"::", "10.0.0.7", false},
      // ... unless the announcement came from that address.
      {"127.0.0.1", "127.0.0.1", true},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"::1", "127.0.0.1", true},
      {"127.0.1.1", "127.0.0.1", false},
      {"127.0.0.2", "127.0.0.1", false},
      // Link-local and multicast addresses likewise.
      {"169.254.3.4", "10.0.0.7", false},
      {"169.254.3.4", "169.254.3.4", true},
      {"fe80::1", "10.0.0.7", false},
      {"fe80::1%2", "10.0.0.7", false},
      {"224.0.0.251", "10.0.0.7", false},
      {"239.255.255.250", "239.255.255.250", true},
      {"ff02::1", "10.0.0.7", false},
      // What cannot be read is refused.
      {"", "10.0.0.7", false},
      {"localhost", "127.0.0.1", false},
      {"127.0.0.1.", "127.0.0.1", false},
      {"1:2:3:4:5:6:7:8:9", "10.0.0.7", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_peer(c.peer, PeerRule{c.announced_from}), c.allowed)
        << c.peer << " announced from '" << c.announced_from << "'";
  }
}

// A printer's print service on 127.0.0.1 that keeps every byte it receives.
struct RecordingPeer {
  std::mutex mutex;
  std::string received;
  RawServer server{[this](RawServer::Socket fd, RawServer&) {
    const std::string request = RawServer::read_request(fd);
    {
      std::lock_guard lock(mutex);
      received += request;
    }
    if (!request.empty()) RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nprinted");
  }};
  std::string seen() {
    std::lock_guard lock(mutex);
    return received;
  }
};

Request submission(const std::string& url, std::optional<PeerRule> rule) {
  Request request;
  request.method = "POST";
  request.url = url;
  request.file = MultipartFile{"file", "label.pdf", "application/pdf", "%PDF-1.4 label"};
  request.timeout = 5.0;
  request.peer_rule = std::move(rule);
  return request;
}

TEST(PeerRule, ARefusedPeerIsSentNothing) {
  struct Case {
    const char* name;
    std::optional<PeerRule> rule;
    bool refused;
  };
  const Case cases[] = {
      {"announced from another host", PeerRule{"10.0.0.7"}, true},
      {"announced from no address", PeerRule{}, true},
      {"announced from this address", PeerRule{"127.0.0.1"}, false},
      {"no rule", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv no_proxy("no_proxy", "*");
    ScopedEnv no_proxy_upper("NO_PROXY", "*");
    RecordingPeer peer;
    HttpSession session;
    const std::string url = peer.server.url("/print");
    if (!c.refused) {
      EXPECT_EQ(session.request(submission(url, c.rule)).content, "printed");
      EXPECT_THAT(peer.seen(), HasSubstr("POST /print HTTP/1.1"));
      continue;
    }
    try {
      session.request(submission(url, c.rule));
      ADD_FAILURE() << "the request went through";
    } catch (const RequestFailure& failure) {
      EXPECT_EQ(failure.kind(), FailureKind::TransportFailure);
      EXPECT_THAT(failure.what(), HasSubstr("reached 127.0.0.1"));
      EXPECT_THAT(failure.what(), HasSubstr(c.rule->announced_from.empty() ? "no address" : "10.0.0.7"));
    }
    EXPECT_EQ(peer.seen(), "");
    // The session goes on with the next request.
    EXPECT_EQ(session.request(submission(url, PeerRule{"127.0.0.1"})).content, "printed");
  }
}

// A print service on a loopback address other than 127.0.0.1; counts requests.
struct OtherLoopback {
  std::atomic<int> requests{0};
  httplib::Server server;
  int port = 0;
  std::thread thread;
  OtherLoopback() {
    server.Get("/print", [this](const httplib::Request&, httplib::Response& response) {
      ++requests;
      response.set_content("printed elsewhere", "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.2");
    if (port > 0) thread = std::thread([this] { server.listen_after_bind(); });
    while (port > 0 && !server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~OtherLoopback() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  std::string url() const { return "http://127.0.0.2:" + std::to_string(port) + "/print"; }
};

TEST(PeerRule, EveryRedirectIsJudgedOnItsOwnPeer) {
  ScopedEnv no_proxy("no_proxy", "*");
  ScopedEnv no_proxy_upper("NO_PROXY", "*");
  OtherLoopback elsewhere;
  ASSERT_GT(elsewhere.port, 0) << "cannot listen on 127.0.0.2";
  RawServer printer([&](RawServer::Socket fd, RawServer&) {
    RawServer::read_head(fd);
    RawServer::send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + elsewhere.url() +
                                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  Request request;
  request.url = printer.url("/print");
  request.timeout = 5.0;

  HttpSession session;
  // Without a rule the redirect is followed to the other address...
  EXPECT_EQ(session.request(request).content, "printed elsewhere");
  EXPECT_EQ(elsewhere.requests, 1);

  // ... with one, its peer is refused although the first one was allowed.
  request.peer_rule = PeerRule{"127.0.0.1"};
  try {
    session.request(request);
    ADD_FAILURE() << "the redirect was followed";
  } catch (const RequestFailure& failure) {
    EXPECT_EQ(failure.kind(), FailureKind::TransportFailure);
    EXPECT_THAT(failure.what(), HasSubstr("reached 127.0.0.2"));
  }
  EXPECT_EQ(elsewhere.requests, 1);
  EXPECT_EQ(printer.connections(), 2);
}

// The environment's proxy would be the peer, and would reach the printer on
// the agent's behalf: a request with a rule goes to the printer itself.
TEST(PeerRule, ARequestWithARuleNeverGoesThroughAProxy) {
  ScopedEnv no_proxy{"no_proxy", std::nullopt};
  ScopedEnv no_proxy_upper{"NO_PROXY", std::nullopt};
  RawServer proxy([](RawServer::Socket fd, RawServer&) {
    RawServer::read_head(fd);
    RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
  });
  ScopedEnv http_proxy{"http_proxy", proxy.url("")};
  RecordingPeer peer;
  HttpSession session;

  EXPECT_EQ(session.request(submission(peer.server.url("/print"), std::nullopt)).content, "proxied");
  EXPECT_EQ(session.request(submission(peer.server.url("/print"), PeerRule{"127.0.0.1"})).content, "printed");
  EXPECT_EQ(proxy.connections(), 1);
  EXPECT_THAT(peer.seen(), HasSubstr("POST /print HTTP/1.1"));
}

}  // namespace
}  // namespace marrowfen::http
