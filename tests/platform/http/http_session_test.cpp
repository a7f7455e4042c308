// HttpSession against real servers on 127.0.0.1: requests and bodies, redirects
// and the Authorization rule, cookies, content encodings, TLS, time-outs and
// every kind of request failure produced by a real fault.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "local_servers.h"
#include "marrowfen/version.h"
#include "platform/http/http.h"
#include "platform/sync/stop.h"
#include "support/compression.h"
#include "support/system.h"
#include "support/test_support.h"

namespace marrowfen::http {
namespace {

using marrowfen::testing::compress;
using marrowfen::testing::FullBacklogListener;
using marrowfen::testing::LocalHttpServer;
using marrowfen::testing::RawServer;
using marrowfen::testing::ScopedEnv;
using marrowfen::testing::TempDir;
using namespace std::chrono_literals;

constexpr double SHORT = 0.3;  // seconds: a time-out that a fault in these tests always exceeds
// Seconds that a loopback server's thread, scheduled late on a loaded machine,
// still has to make its first move (accept, read the request, answer a head),
// for the cases whose failure kind depends on that move coming before the
// time-out: a time-out that the fault must exceed but the server must beat.
constexpr double SERVER_MOVE = 1.5;

// The steady answer: one byte every STEADY_GAP, far shorter than STEADY_TIMEOUT,
// while the whole answer takes twice that time-out.
constexpr size_t STEADY_PIECES = 40;
constexpr auto STEADY_GAP = std::chrono::milliseconds(25);
constexpr double STEADY_TIMEOUT = 0.5;

// Every request of these tests goes straight to 127.0.0.1, whatever proxy the
// environment names; the proxy tests lift this themselves.
class DirectConnections : public ::testing::Environment {
 public:
  void SetUp() override {
    testing::set_environment("no_proxy", "*");
    testing::set_environment("NO_PROXY", "*");
  }
};
[[maybe_unused]] const auto* const direct_connections = ::testing::AddGlobalTestEnvironment(new DirectConnections);

// Runs `action`, which must fail with a RequestFailure, and returns the failure.
template <typename F>
RequestFailure failure_of(F&& action) {
  try {
    action();
  } catch (const RequestFailure& failure) {
    return failure;
  }
  ADD_FAILURE() << "no RequestFailure";
  return RequestFailure(FailureKind::OtherRequestFailure, "(none)");
}

// A session keeps working after a failed or interrupted request.
void expect_still_usable(HttpSession& session) {
  RawServer healthy([](RawServer::Socket fd, RawServer&) {
    RawServer::read_head(fd);
    RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  EXPECT_EQ(session.get(healthy.url("/again"), 5.0).content, "ok");
}

// What the echo route saw of a request.
Json echo_of(const httplib::Request& request) {
  Json headers = Json::object();
  for (const char* name : {"Authorization", "Content-Type", "Content-Length", "Cookie", "User-Agent",
                           "Accept-Encoding", "X-Extra", "Expect"}) {
    if (request.has_header(name)) headers[name] = request.get_header_value(name);
  }
  return Json{{"method", request.method},
              {"target", request.target},
              {"body", request.body},
              {"headers", headers},
              {"remote_port", request.remote_port}};
}

class HttpSessionTest : public ::testing::Test {
 protected:
  HttpSessionTest() {
    auto& server = web.server();
    auto echo = [](const httplib::Request& request, httplib::Response& response) {
      response.set_header("X-Method", request.method);  // also seen in the answer to a HEAD
      response.set_content(echo_of(request).dump(), "application/json");
    };
    server.Get("/echo", echo);
    server.Post("/echo", echo);
    server.Put("/echo", echo);
    server.Delete("/echo", echo);
    auto redirect = [](const httplib::Request& request, httplib::Response& response) {
      response.status = std::stoi(request.get_param_value("code"));
      response.set_header("Location", request.get_param_value("to"));
    };
    server.Get("/redirect", redirect);
    server.Post("/redirect", redirect);
    server.Put("/redirect", redirect);
    server.Get(R"(/hops/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
      const int left = std::stoi(request.matches[1]);
      if (left == 0) {
        response.set_content("arrived", "text/plain");
      } else {
        response.status = 302;
        response.set_header("Location", "/hops/" + std::to_string(left - 1));
        response.set_content("moved on", "text/plain");
      }
    });
    server.Get("/set-cookie", [](const httplib::Request& request, httplib::Response& response) {
      response.set_header("Set-Cookie", "visit=" + request.get_param_value("value") + "; Path=/");
      response.status = 302;
      response.set_header("Location", request.has_param("to") ? request.get_param_value("to") : "/echo");
    });
    server.Get(R"(/encoded/(\w+))", [](const httplib::Request& request, httplib::Response& response) {
      const std::string kind = request.matches[1];
      const std::string text = "decoded text, repeated " + std::string(2000, 'x');
      std::string body;
      std::string encoding = kind;
      if (kind == "gzip") body = compress(text, 15 + 16);
      if (kind == "deflate") body = compress(text, 15);
      if (kind == "rawdeflate") body = compress(text, -15), encoding = "deflate";
      if (kind == "corrupt") body = std::string("\x1f\x8b\x08\x00", 4) + "garbage, not gzip", encoding = "gzip";
      response.set_header("Content-Encoding", encoding);
      // A type the test server never compresses by itself.
      response.set_content(body, "application/octet-stream");
    });
    server.Get(R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
      response.status = std::stoi(request.matches[1]);
      // 204 and 304 answers have no body by definition.
      if (response.status != 204 && response.status != 304) response.set_content("status body", "text/plain");
    });
    server.Get("/text", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.get_param_value("body"), request.get_param_value("type").c_str());
    });
    server.Post("/upload", [](const httplib::Request& request, httplib::Response& response) {
      Json files = Json::array();
      for (const auto& [field, file] : request.files) {
        files.push_back({{"field", field},
                         {"filename", file.filename},
                         {"content_type", file.content_type},
                         {"size", file.content.size()},
                         {"intact", file.content == std::string("%PDF\0\r\n--x\xff", 10)}});
      }
      response.set_content(Json{{"files", files}}.dump(), "application/json");
    });
    server.Get("/steady", [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= STEADY_PIECES) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(STEADY_GAP);
        sink.write("x", 1);
        return true;
      });
    });
    web.start();
  }

  LocalHttpServer web;
  HttpSession session;
};

// ---- Requests and bodies ------------------------------------------------------------

TEST_F(HttpSessionTest, GetSendsDefaultHeadersAndEncodesParams) {
  Request request;
  request.url = web.url("/echo?fixed=1#part");
  request.params = {{"copies", "2"}, {"page range", "1-3 ,5"}, {"printer_name", "Büro \"A\"&b=c/~"}};
  const Response response = session.request(request);

  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.reason, "OK");
  const Json seen = response.json();
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["target"],
            "/echo?fixed=1&copies=2&page+range=1-3+%2C5&printer_name=B%C3%BCro+%22A%22%26b%3Dc%2F~");
  EXPECT_EQ(seen["headers"]["User-Agent"], default_user_agent());
  EXPECT_EQ(seen["headers"]["Accept-Encoding"], "gzip, deflate");
  EXPECT_FALSE(seen["headers"].contains("Authorization"));
  EXPECT_EQ(response.header("content-type"), "application/json");
}

TEST_F(HttpSessionTest, DefaultHeadersChangeInPlaceAndRequestHeadersOverride) {
  session.headers()["User-Agent"] = USER_AGENT;
  session.headers()["Authorization"] = "Bearer t0ken";
  Request request;
  request.url = web.url("/echo");
  request.headers["x-extra"] = "yes";
  request.headers["authorization"] = "Bearer other";
  Json seen = session.request(request).json();
  EXPECT_EQ(seen["headers"]["User-Agent"], USER_AGENT);
  EXPECT_EQ(seen["headers"]["Authorization"], "Bearer other");
  EXPECT_EQ(seen["headers"]["X-Extra"], "yes");

  seen = session.get(web.url("/echo"), 5.0).json();
  EXPECT_EQ(seen["headers"]["Authorization"], "Bearer t0ken");
  EXPECT_FALSE(seen["headers"].contains("X-Extra"));

  session.headers().erase("User-Agent");
  seen = session.get(web.url("/echo"), 5.0).json();
  EXPECT_EQ(seen["headers"]["User-Agent"], default_user_agent());
}

TEST_F(HttpSessionTest, JsonBodiesAreOneAsciiLineWithContentType) {
  const Json body = {{"version", VERSION}, {"detail", "Grüße ☃ 😀"}, {"copies", 2}};
  for (const auto& [method, seen] :
       {std::pair{"POST", session.post_json(web.url("/echo"), body, 5.0).json()},
        std::pair{"PUT", session.put_json(web.url("/echo"), body, 5.0).json()}}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(seen["method"], method);
    EXPECT_EQ(seen["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(seen["body"],
              std::string(R"({"version": ")") + VERSION +
                  R"(", "detail": "Gr\u00fc\u00dfe \u2603 \ud83d\ude00", "copies": 2})");
    EXPECT_FALSE(seen["headers"].contains("Expect"));
  }
}

TEST_F(HttpSessionTest, PostWithoutBodySendsEmptyBodyWithoutContentType) {
  const Json seen = session.post(web.url("/echo"), 5.0).json();
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["headers"]["Content-Length"], "0");
  EXPECT_FALSE(seen["headers"].contains("Content-Type"));
  EXPECT_EQ(seen["body"], "");
}

TEST_F(HttpSessionTest, MultipartUploadCarriesOneFilePart) {
  const std::string pdf("%PDF\0\r\n--x\xff", 10);
  for (const std::string file_name : {"label.pdf", "Étiquette 1.pdf", "quote\".pdf\r\nX-Injected: 1"}) {
    SCOPED_TRACE(file_name);
    Request request;
    request.method = "POST";
    request.url = web.url("/upload");
    request.file = MultipartFile{"file", file_name, "application/pdf", pdf};
    const Json seen = session.request(request).json();
    ASSERT_EQ(seen["files"].size(), 1u);
    const Json& part = seen["files"][0];
    EXPECT_EQ(part["field"], "file");
    EXPECT_EQ(part["content_type"], "application/pdf");
    EXPECT_TRUE(part["intact"].get<bool>()) << part.dump();
    const std::string sent_name = part["filename"];
    if (file_name.find_first_of("\"\r\n") == std::string::npos) {
      EXPECT_EQ(sent_name, file_name);
    } else {
      EXPECT_EQ(sent_name.find_first_of("\"\r\n"), std::string::npos) << sent_name;
      EXPECT_NE(sent_name.find("X-Injected"), std::string::npos) << sent_name;
    }
  }
}

TEST_F(HttpSessionTest, SchemeAndHostAreCaseInsensitive) {
  const std::string url = "HTTP://LOCALHOST:" + std::to_string(web.port()) + "/echo";
  EXPECT_EQ(session.get(url, 5.0).json()["target"], "/echo");
}

TEST_F(HttpSessionTest, ConnectionIsReused) {
  const int first = session.get(web.url("/echo"), 5.0).json()["remote_port"];
  const int second = session.post_json(web.url("/echo"), Json::object(), 5.0).json()["remote_port"];
  EXPECT_EQ(first, second);
}

TEST(HttpConnections, ConnectionClosedByTheServerBetweenRequestsIsReplaced) {
  // Promises keep-alive, then closes after each answer.
  RawServer server([](RawServer::Socket fd, RawServer&) {
    RawServer::read_head(fd);
    RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok");
  });
  HttpSession session;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(session.get(server.url("/x"), 2.0).content, "ok");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(server.connections(), 3);
}

TEST_F(HttpSessionTest, CookiesTravelFromAnswerToNextRequestOfTheSameSession) {
  // The cookie is set by a redirect answer and must reach its target at once.
  Json seen = session.get(web.url("/set-cookie?value=one"), 5.0).json();
  EXPECT_EQ(seen["headers"]["Cookie"], "visit=one");
  seen = session.get(web.url("/echo"), 5.0).json();
  EXPECT_EQ(seen["headers"]["Cookie"], "visit=one");

  HttpSession other;
  EXPECT_FALSE(other.get(web.url("/echo"), 5.0).json()["headers"].contains("Cookie"));
}

TEST_F(HttpSessionTest, CookiesStayWithTheHostThatSetThem) {
  // Set by 127.0.0.1 in a redirect to another host (the same server by another name).
  Request request;
  request.url = web.url("/set-cookie");
  request.params = {{"value", "one"}, {"to", web.url("/echo", "localhost")}};
  Json seen = session.request(request).json();
  EXPECT_FALSE(seen["headers"].contains("Cookie")) << seen.dump();
  EXPECT_FALSE(session.get(web.url("/echo", "localhost"), 5.0).json()["headers"].contains("Cookie"));
  // The host that set it still gets it.
  EXPECT_EQ(session.get(web.url("/echo"), 5.0).json()["headers"]["Cookie"], "visit=one");
}

TEST_F(HttpSessionTest, ContentEncodingsAreUndone) {
  for (const char* kind : {"gzip", "deflate", "rawdeflate"}) {
    SCOPED_TRACE(kind);
    const Response response = session.get(web.url(std::string("/encoded/") + kind), 5.0);
    EXPECT_EQ(response.content, "decoded text, repeated " + std::string(2000, 'x'));
  }
  const auto failure = failure_of([&] { session.get(web.url("/encoded/corrupt"), 5.0); });
  EXPECT_EQ(failure.kind(), FailureKind::OtherRequestFailure) << failure.what();
  // The session stays usable after a failure.
  EXPECT_EQ(session.get(web.url("/status/200"), 5.0).status_code, 200);
}

TEST_F(HttpSessionTest, TextAndJsonOfAnswers) {
  Request request;
  request.url = web.url("/text");
  request.params = {{"body", "caf\xe9"}, {"type", "text/plain"}};
  EXPECT_EQ(session.request(request).text(), "café");
  request.params = {{"body", "caf\xc3\xa9"}, {"type", "text/plain; charset=utf-8"}};
  EXPECT_EQ(session.request(request).text(), "café");

  const struct {
    std::string body;
    std::string type;
    std::optional<Json> json;  // none: BodyNotJson
  } cases[] = {
      {"{\"a\": \"caf\xc3\xa9\"}", "text/plain", Json{{"a", "café"}}},
      {"{\"a\": \"caf\xc3\xa9\"}", "application/octet-stream", Json{{"a", "café"}}},
      {"\xEF\xBB\xBF{\"a\": 1}", "application/json", Json{{"a", 1}}},
      {"{\"a\": \"caf\xe9\"}", "application/json; charset=iso-8859-1", Json{{"a", "café"}}},
      {"null", "application/json", Json(nullptr)},
      {"", "application/json", std::nullopt},
      {"not json", "application/json", std::nullopt},
      {"{\"a\": 1} trailing", "application/json", std::nullopt},
      {"{\"a\": \"caf\xe9\"}", "application/json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " as " + c.type);
    request.params = {{"body", c.body}, {"type", c.type}};
    const Response response = session.request(request);
    if (c.json) {
      EXPECT_EQ(response.json(), *c.json);
      continue;
    }
    const auto failure = failure_of([&] { response.json(); });
    EXPECT_EQ(failure.kind(), FailureKind::BodyNotJson);
    EXPECT_EQ(failure.status_code(), 200);
  }
}

// ---- Status ------------------------------------------------------------------------------

TEST_F(HttpSessionTest, StatusIsCheckedOnlyOnRequest) {
  const struct {
    int code;
    std::string text;
  } cases[] = {
      {401, "401 Client Error: Unauthorized for url: " + web.url("/status/401")},
      {404, "404 Client Error: Not Found for url: " + web.url("/status/404")},
      {500, "500 Server Error: Internal Server Error for url: " + web.url("/status/500")},
      {503, "503 Server Error: Service Unavailable for url: " + web.url("/status/503")},
  };
  for (const auto& c : cases) {
    const Response response = session.get(web.url("/status/" + std::to_string(c.code)), 5.0);
    EXPECT_EQ(response.status_code, c.code);
    const auto failure = failure_of([&] { response.raise_for_status(); });
    EXPECT_EQ(failure.kind(), FailureKind::StatusFailure);
    EXPECT_EQ(std::string(failure.what()), c.text);
    EXPECT_EQ(failure.status_code(), c.code);
    EXPECT_EQ(failure.response()->content, "status body");
    EXPECT_FALSE(failure.is_transport_failure());
    EXPECT_FALSE(failure.is_timeout());
  }
  for (int code : {200, 204, 302, 304}) {  // a 302 without Location is an answer
    EXPECT_NO_THROW(session.get(web.url("/status/" + std::to_string(code)), 5.0).raise_for_status()) << code;
  }
}

TEST(HttpFraming, EveryWayOfEndingABodyIsUnderstood) {
  const std::pair<const char*, std::string> answers[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
      {"HTTP/1.0, ends at close", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello world"},
      {"HTTP/1.1, ends at close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello world"},
      {"interim 100 first", "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world"},
  };
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    RawServer server([answer = answer](RawServer::Socket fd, RawServer&) {
      RawServer::read_request(fd);
      RawServer::send_all(fd, answer);
    });
    HttpSession session;
    const Response response = session.post_json(server.url("/print"), Json{{"a", 1}}, 2.0);
    EXPECT_EQ(response.status_code, 200);
    EXPECT_EQ(response.content, "hello world");
    EXPECT_FALSE(response.header("X-Interim"));  // an interim head's fields do not mix in
  }
}

TEST(HttpStatusLine, ReasonPhraseComesFromTheAnswerOrTheStandardTable) {
  for (const auto& [status_line, text] : {
           std::pair{"HTTP/1.1 401 Token Expired", "401 Client Error: Token Expired for url: "},
           std::pair{"HTTP/1.1 401 ", "401 Client Error: Unauthorized for url: "},
           std::pair{"HTTP/1.1 502", "502 Server Error: Bad Gateway for url: "},
       }) {
    RawServer server([line = std::string(status_line)](RawServer::Socket fd, RawServer&) {
      RawServer::read_head(fd);
      RawServer::send_all(fd, line + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    HttpSession session;
    const Response response = session.get(server.url("/x"), 5.0);
    const auto failure = failure_of([&] { response.raise_for_status(); });
    EXPECT_EQ(std::string(failure.what()), text + server.url("/x"));
  }
}

// ---- Redirects -------------------------------------------------------------------------

TEST_F(HttpSessionTest, RedirectsChangeMethodAndBodyByStatus) {
  const struct {
    const char* method;
    int code;
    const char* method_after;
    bool body_kept;
  } cases[] = {
      {"POST", 301, "GET", false}, {"POST", 302, "GET", false}, {"POST", 303, "GET", false},
      {"POST", 307, "POST", true}, {"POST", 308, "POST", true},  {"PUT", 303, "GET", false},
      {"PUT", 301, "PUT", false},  {"PUT", 307, "PUT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.code));
    Request request;
    request.method = c.method;
    request.url = web.url("/redirect");
    request.params = {{"code", std::to_string(c.code)}, {"to", "/echo?after=1"}};
    request.json = Json{{"k", "v"}};
    const Response response = session.request(request);
    EXPECT_EQ(response.url, web.url("/echo?after=1"));
    const Json seen = response.json();
    EXPECT_EQ(seen["method"], c.method_after);
    EXPECT_EQ(seen["body"], c.body_kept ? R"({"k": "v"})" : "");
    EXPECT_EQ(seen["headers"].contains("Content-Type"), c.body_kept);
  }
}

TEST_F(HttpSessionTest, HeadStaysHeadAcrossEveryRedirect) {
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    Request request;
    request.method = "HEAD";
    request.url = web.url("/redirect");
    request.params = {{"code", std::to_string(code)}, {"to", "/echo?after=1"}};
    const Response response = session.request(request);
    EXPECT_EQ(response.status_code, 200);
    EXPECT_EQ(response.url, web.url("/echo?after=1"));
    EXPECT_EQ(response.header("X-Method"), "HEAD");
    EXPECT_EQ(response.content, "");
  }
}

TEST_F(HttpSessionTest, MultipartBodyIsSentAgainOn307And308ToTheSameOrigin) {
  const std::string pdf("%PDF\0\r\n--x\xff", 10);
  for (int code : {307, 308}) {
    SCOPED_TRACE(code);
    Request request;
    request.method = "POST";
    request.url = web.url("/redirect");
    request.params = {{"code", std::to_string(code)}, {"to", "/upload"}};
    request.file = MultipartFile{"file", "label.pdf", "application/pdf", pdf};
    const Response response = session.request(request);
    EXPECT_EQ(response.url, web.url("/upload"));
    const Json seen = response.json();
    ASSERT_EQ(seen["files"].size(), 1u) << seen.dump();
    EXPECT_EQ(seen["files"][0]["filename"], "label.pdf");
    EXPECT_TRUE(seen["files"][0]["intact"].get<bool>()) << seen.dump();
  }
}

TEST_F(HttpSessionTest, UnparsableLocationFails) {
  for (const char* to : {"http://[::1/echo", "http://bad host/echo", "http://127.0.0.1:99999/echo"}) {
    SCOPED_TRACE(to);
    Request request;
    request.url = web.url("/redirect");
    request.params = {{"code", "302"}, {"to", to}};
    const auto failure = failure_of([&] { session.request(request); });
    EXPECT_EQ(failure.kind(), FailureKind::OtherRequestFailure) << failure.what();
  }
  expect_still_usable(session);
}

TEST_F(HttpSessionTest, RelativeLocationsResolveAgainstTheCurrentUrl) {
  for (const auto& [location, target] :
       {std::pair{"echo?r=1", "/echo?r=1"}, std::pair{"../echo", "/echo"}, std::pair{"/echo", "/echo"},
        std::pair{"/echo?n=caf\xc3\xa9", "/echo?n=caf%c3%a9"}, std::pair{"echo?q=a b", "/echo?q=a+b"}}) {
    Request request;
    request.url = web.url("/redirect");
    request.params = {{"code", "302"}, {"to", location}};
    EXPECT_EQ(session.request(request).json()["target"], target) << location;
  }
}

TEST_F(HttpSessionTest, AuthorizationFollowsOnlyToTheSameOrigin) {
  LocalHttpServer other;
  other.server().Get("/echo", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(echo_of(request).dump(), "application/json");
  });
  other.start();
  // A session of this test's own ends its connections before `other` stops.
  HttpSession session;
  session.headers()["Authorization"] = "Bearer secret";

  const struct {
    const char* name;
    std::string from_host;
    std::string to;
    bool kept;
  } cases[] = {
      {"same host and port", "127.0.0.1", web.url("/echo"), true},
      {"same host, other port", "127.0.0.1", other.url("/echo"), false},
      {"127.0.0.1 to localhost", "127.0.0.1", web.url("/echo", "localhost"), false},
      {"localhost to localhost", "localhost", web.url("/echo", "localhost"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.url = web.url("/redirect", c.from_host);
    request.params = {{"code", "302"}, {"to", c.to}};
    const Json seen = session.request(request).json();
    EXPECT_EQ(seen["headers"].contains("Authorization"), c.kept);
  }

  // Once dropped, it stays dropped for the rest of the chain, even back home.
  Request request;
  request.url = web.url("/redirect");
  const std::string back = web.url("/echo");
  request.params = {{"code", "302"}, {"to", web.url("/redirect?code=302&to=" + form_encode(back), "localhost")}};
  EXPECT_FALSE(session.request(request).json()["headers"].contains("Authorization"));
}

TEST(ShouldKeepAuthorization, ComparesHostSchemeAndPort) {
  const struct {
    const char* from;
    const char* to;
    bool kept;
  } cases[] = {
      {"https://api.example/a", "https://api.example/b?x=1", true},
      {"https://API.Example/a", "https://api.example/b", true},
      {"https://api.example/a", "https://files.example/b", false},
      {"http://api.example/a", "https://api.example/a", true},
      {"http://api.example:80/a", "https://api.example:443/a", true},
      {"http://api.example:8080/a", "https://api.example/a", false},
      {"http://api.example/a", "https://api.example:8443/a", false},
      {"https://api.example/a", "http://api.example/a", false},
      {"https://api.example:443/a", "https://api.example/a", true},
      {"http://api.example/a", "http://api.example:80/a", true},
      {"https://api.example/a", "https://api.example:8443/a", false},
      {"http://127.0.0.1:5000/a", "http://localhost:5000/a", false},
      {"https://api.example/a", "not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_keep_authorization(c.from, c.to), c.kept) << c.from << " -> " << c.to;
  }
}

// A 307 or 308 sends the body again: to another origin it would hand a password
// or a pairing code to a host it was never meant for.
TEST_F(HttpSessionTest, BodyIsNeverSentAgainToAnotherOrigin) {
  LocalHttpServer other;
  std::atomic<int> reached{0};
  other.server().Post("/echo", [&](const httplib::Request& request, httplib::Response& response) {
    ++reached;
    response.set_content(echo_of(request).dump(), "application/json");
  });
  other.server().Get("/echo", [&](const httplib::Request& request, httplib::Response& response) {
    ++reached;
    response.set_content(echo_of(request).dump(), "application/json");
  });
  other.start();
  HttpSession session;

  const struct {
    const char* name;
    const char* method;
    int code;
    std::string to;
    bool refused;
  } cases[] = {
      {"307 with a body to another port", "POST", 307, other.url("/echo"), true},
      {"308 with a body to another host name", "POST", 308, web.url("/echo", "localhost"), true},
      {"307 with a body to the same origin", "POST", 307, web.url("/echo"), false},
      {"302 drops the body, so it may leave", "POST", 302, other.url("/echo"), false},
      {"307 without a body may leave", "GET", 307, other.url("/echo"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reached = 0;
    Request request;
    request.method = c.method;
    request.url = web.url("/redirect");
    request.params = {{"code", std::to_string(c.code)}, {"to", c.to}};
    if (std::string(c.method) == "POST") request.json = Json{{"password", "secret"}};
    if (c.refused) {
      const auto failure = failure_of([&] { session.request(request); });
      EXPECT_EQ(failure.kind(), FailureKind::OtherRequestFailure);
      EXPECT_NE(std::string(failure.what()).find("would send the request body to another origin"),
                std::string::npos)
          << failure.what();
      EXPECT_EQ(reached, 0);
    } else {
      EXPECT_EQ(session.request(request).json()["body"],
                std::string(c.method) == "POST" && c.code == 307 ? R"({"password": "secret"})" : "");
    }
  }
}

// Nothing that went out over TLS follows a redirect to plain http, whatever the
// status and the method.
TEST(HttpRedirects, HttpsNeverFallsBackToPlainHttp) {
  TempDir dir;
  testing::write_self_signed_certificate(dir / "cert.pem", dir / "key.pem");
  LocalHttpServer plain;
  std::atomic<int> reached{0};
  plain.server().Get("/landing", [&](const httplib::Request&, httplib::Response& response) {
    ++reached;
    response.set_content("plain", "text/plain");
  });
  plain.start();
  LocalHttpServer secure(dir / "cert.pem", dir / "key.pem");
  auto redirect = [](const httplib::Request& request, httplib::Response& response) {
    response.status = std::stoi(request.get_param_value("code"));
    response.set_header("Location", request.get_param_value("to"));
  };
  secure.server().Get("/redirect", redirect);
  secure.server().Post("/redirect", redirect);
  secure.server().Get("/landing", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("secure", "text/plain");
  });
  secure.start();
  HttpSession session;
  session.set_ca_file(dir / "cert.pem");

  for (const auto& [method, code] : {std::pair{"GET", 302}, std::pair{"POST", 303}, std::pair{"GET", 301},
                                     std::pair{"POST", 307}, std::pair{"GET", 308}}) {
    SCOPED_TRACE(std::string(method) + " " + std::to_string(code));
    for (const char* host : {"127.0.0.1", "localhost"}) {
      Request request;
      request.method = method;
      request.url = secure.url("/redirect", host);
      request.params = {{"code", std::to_string(code)}, {"to", plain.url("/landing", host)}};
      if (std::string(method) == "POST") request.json = Json{{"password", "secret"}};
      const auto failure = failure_of([&] { session.request(request); });
      EXPECT_EQ(failure.kind(), FailureKind::OtherRequestFailure);
      EXPECT_NE(std::string(failure.what()).find("it leaves HTTPS for plain HTTP"), std::string::npos)
          << failure.what();
    }
  }
  EXPECT_EQ(reached, 0);

  // From https to https stays as it was.
  Request request;
  request.url = secure.url("/redirect");
  request.params = {{"code", "302"}, {"to", "/landing"}};
  EXPECT_EQ(session.request(request).content, "secure");
}

TEST_F(HttpSessionTest, AtMostThirtyRedirectsAreFollowed) {
  const Response response = session.get(web.url("/hops/30"), 5.0);
  EXPECT_EQ(response.content, "arrived");
  EXPECT_EQ(response.url, web.url("/hops/0"));

  const auto failure = failure_of([&] { session.get(web.url("/hops/31"), 5.0); });
  EXPECT_EQ(failure.kind(), FailureKind::OtherRequestFailure);
  EXPECT_EQ(std::string(failure.what()), "Exceeded 30 redirects.");
}

TEST_F(HttpSessionTest, RedirectToAnotherSchemeFails) {
  for (const char* to : {"ftp://127.0.0.1/file", "file:///etc/passwd"}) {
    Request request;
    request.url = web.url("/redirect");
    request.params = {{"code", "302"}, {"to", to}};
    const auto failure = failure_of([&] { session.request(request); });
    EXPECT_EQ(failure.kind(), FailureKind::OtherRequestFailure) << to;
  }
}

// ---- Failures ------------------------------------------------------------------------------

// Descriptions reach log lines, message boxes and the job details sent to the
// service: a URL in them keeps scheme, host, port and path, never the user
// information or the query (a presigned link's signature).
TEST_F(HttpSessionTest, FailureDescriptionsNameUrlsWithoutTheirSecrets) {
  const std::string secret_base = "http://agent:s3cret@127.0.0.1:" + std::to_string(web.port());
  const std::string refused_base = "http://agent:s3cret@127.0.0.1:" + std::to_string(testing::unused_port());
  Request bad_redirect;
  bad_redirect.url = web.url("/redirect");
  bad_redirect.params = {{"code", "302"}, {"to", "ftp://agent:s3cret@127.0.0.1/f?X-Amz-Signature=abc"}};
  const struct {
    const char* label;
    std::function<void()> request;
    std::string expected;  // the whole description, when it is fixed
  } cases[] = {
      {"status", [&] { session.get(secret_base + "/status/404?X-Amz-Signature=abc#f", 10.0).raise_for_status(); },
       "404 Client Error: Not Found for url: " + web.url("/status/404")},
      {"refused", [&] { session.get(refused_base + "/x?X-Amz-Signature=abc", SHORT); }, ""},
      {"no host", [&] { session.get("http://agent:s3cret@/x?X-Amz-Signature=abc", SHORT); },
       ""},
      {"scheme", [&] { session.get("ftp://agent:s3cret@127.0.0.1/x?X-Amz-Signature=abc", SHORT); },
       "Unsupported URL scheme 'ftp' in 'ftp://127.0.0.1/x': only http and https are allowed."},
      {"redirect", [&] { session.request(bad_redirect); }, ""},
  };
  for (const auto& c : cases) {
    const auto failure = failure_of(c.request);
    const std::string description = failure.what();
    EXPECT_THAT(description, ::testing::Not(::testing::HasSubstr("s3cret"))) << c.label;
    EXPECT_THAT(description, ::testing::Not(::testing::HasSubstr("Signature"))) << c.label;
    if (!c.expected.empty()) {
      EXPECT_EQ(description, c.expected) << c.label;
    }
  }
}

TEST(HttpUrls, BadRequestsFailBeforeAnyTraffic) {
  RawServer server([](int, RawServer&) {});
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  HttpSession session;
  // Line breaks in a header would let a value forge further headers.
  const std::pair<std::string, std::string> headers[] = {
      {"Authorization", "Bearer a\r\nX-Forged: 1"}, {"Bad Name", "x"}, {"X-Nul", std::string("a\0b", 3)}};
  for (const auto& [name, value] : headers) {
    Request request;
    request.url = server.url("/x");
    request.headers[name] = value;
    const auto failure = failure_of([&] { session.request(request); });
    EXPECT_EQ(failure.kind(), FailureKind::OtherRequestFailure) << name;
  }
  for (const std::string& url : std::vector<std::string>{address + "/path", "/api/v1/agents/jobs/next", "", "ftp://" + address + "/x",
                                "file:///etc/passwd", "http://", "http:// bad host/", "gopher://" + address}) {
    const auto failure = failure_of([&] { session.get(url, SHORT); });
    EXPECT_EQ(failure.kind(), FailureKind::OtherRequestFailure) << url;
    EXPECT_NE(std::string(failure.what()), "") << url;
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpFailures, ConnectionFaultsBeforeTheHead) {
  const struct {
    const char* name;
    RawServer::Handler handler;
  } cases[] = {
      {"closed without answer", [](RawServer::Socket fd, RawServer&) { RawServer::read_head(fd); }},
      {"reset before the head", [](RawServer::Socket fd, RawServer&) {
         RawServer::read_head(fd);
         RawServer::reset(fd);
       }},
      {"not HTTP", [](RawServer::Socket fd, RawServer&) {
         RawServer::read_head(fd);
         RawServer::send_all(fd, "SSH-2.0-nonsense\r\n\r\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.handler);
    HttpSession session;
    const auto failure = failure_of([&] { session.get(server.url("/x"), 2.0); });
    EXPECT_EQ(failure.kind(), FailureKind::TransportFailure) << failure.what();
    EXPECT_TRUE(failure.is_transport_failure());
    EXPECT_FALSE(failure.is_timeout());
    // Neither a certificate nor a proxy had a part in it.
    EXPECT_EQ(failure.cause(), FailureCause::unspecified);
  }

  HttpSession session;
  const auto refused = failure_of([&] { session.get("http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/", 2.0); });
  EXPECT_EQ(refused.kind(), FailureKind::TransportFailure) << refused.what();
  EXPECT_EQ(refused.cause(), FailureCause::unspecified);
}

TEST(HttpFailures, BodyBrokenOffIsOtherFailure) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  const struct {
    const char* name;
    RawServer::Handler handler;
  } cases[] = {
      {"closed early", [&](RawServer::Socket fd, RawServer&) {
         RawServer::read_head(fd);
         RawServer::send_all(fd, head + std::string(500, 'a'));
       }},
      {"reset mid-body", [&](RawServer::Socket fd, RawServer&) {
         RawServer::read_head(fd);
         RawServer::send_all(fd, head + std::string(500, 'a'));
         std::this_thread::sleep_for(50ms);
         RawServer::reset(fd);
       }},
      {"bad chunk", [&](RawServer::Socket fd, RawServer&) {
         RawServer::read_head(fd);
         RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n");
         std::this_thread::sleep_for(50ms);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.handler);
    HttpSession session;
    const auto failure = failure_of([&] { session.get(server.url("/x"), 2.0); });
    EXPECT_EQ(failure.kind(), FailureKind::OtherRequestFailure) << failure.what();
  }
}

TEST(HttpTimeouts, ConnectNotEstablishedInTime) {
  FullBacklogListener listener;
  HttpSession session;
  const auto failure =
      failure_of([&] { session.get("http://127.0.0.1:" + std::to_string(listener.port()) + "/", {SHORT, 30.0}); });
  EXPECT_EQ(failure.kind(), FailureKind::ConnectTimedOut) << failure.what();
  EXPECT_TRUE(failure.is_transport_failure());
  EXPECT_TRUE(failure.is_timeout());
}

TEST(HttpTimeouts, WaitsAreClassifiedByPhase) {
  const struct {
    const char* name;
    RawServer::Handler handler;
    FailureKind kind;
  } cases[] = {
      {"no answer at all", [](RawServer::Socket fd, RawServer& server) {
         RawServer::read_head(fd);
         server.hold();
       }, FailureKind::ResponseTimedOut},
      {"half a head", [](RawServer::Socket fd, RawServer& server) {
         RawServer::read_head(fd);
         RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Le");
         server.hold();
       }, FailureKind::ResponseTimedOut},
      {"stall in the body", [](RawServer::Socket fd, RawServer& server) {
         RawServer::read_head(fd);
         RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
         server.hold();
       }, FailureKind::TransportFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.handler);
    HttpSession session;
    // The connect value must not bound the waits for the answer.
    const auto failure = failure_of([&] { session.get(server.url("/x"), {SERVER_MOVE / 2, SERVER_MOVE}); });
    EXPECT_EQ(failure.kind(), c.kind) << failure.what();
    expect_still_usable(session);
  }
}

TEST(HttpTimeouts, SilentTlsHandshakeIsConnectTimedOut) {
  RawServer server([](int, RawServer& server) { server.hold(); });
  HttpSession session;
  const auto failure = failure_of(
      [&] { session.get("https://127.0.0.1:" + std::to_string(server.port()) + "/", {SHORT, 30.0}); });
  EXPECT_EQ(failure.kind(), FailureKind::ConnectTimedOut) << failure.what();
}

TEST(HttpTimeouts, SilenceAfterAWholeUploadIsResponseTimedOut) {
  RawServer server([](RawServer::Socket fd, RawServer& server) {
    RawServer::read_request(fd);
    server.hold();
  });
  HttpSession session;
  Request request;
  request.method = "POST";
  request.url = server.url("/print");
  request.file = MultipartFile{"file", "label.pdf", "application/pdf", std::string(1 << 20, 'p')};
  // The connect value bounds each wait while the PDF goes out; the wait for the
  // head after it is the read value's.
  request.timeout = Timeout(0.5, 1.0);
  const auto failure = failure_of([&] { session.request(request); });
  EXPECT_EQ(failure.kind(), FailureKind::ResponseTimedOut) << failure.what();
  EXPECT_TRUE(failure.is_timeout());
  EXPECT_FALSE(failure.is_transport_failure());
}

TEST(HttpFailures, UploadFaultsAreTransportFailures) {
  const struct {
    const char* name;
    RawServer::Handler handler;
  } cases[] = {
      // Never reads, with a tiny receive buffer: the upload stalls beyond the connect value.
      {"stall while sending", [](int, RawServer& server) { server.hold(); }},
      // Writing on after the reset must not raise SIGPIPE either.
      {"reset while sending", [](RawServer::Socket fd, RawServer&) {
         RawServer::read_head(fd);
         RawServer::reset(fd);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.handler, 4096);
    HttpSession session;
    Request request;
    request.method = "POST";
    request.url = server.url("/print");
    request.file = MultipartFile{"file", "big.pdf", "application/pdf", std::string(32 << 20, 'p')};
    request.timeout = Timeout(SHORT, 30.0);
    const auto failure = failure_of([&] { session.request(request); });
    EXPECT_EQ(failure.kind(), FailureKind::TransportFailure) << failure.what();
    expect_still_usable(session);
  }
}

TEST_F(HttpSessionTest, SlowButSteadyAnswerDoesNotTimeOut) {
  // The time-out bounds each wait for answer data, not the whole answer.
  static_assert(STEADY_PIECES * STEADY_GAP >= 2 * std::chrono::duration<double>(STEADY_TIMEOUT));
  const Response response = session.get(web.url("/steady"), STEADY_TIMEOUT);
  EXPECT_EQ(response.content, std::string(STEADY_PIECES, 'x'));
}

// ---- The session's stop ------------------------------------------------------------------

// Two sessions waiting for their answers, as two agents of one process would:
// the stop of one cuts its request short at once, and the other's request goes
// on to its answer. Once stopped, a session sends nothing more, but for a
// request that carries on through the stop (a report owed after it).
TEST(HttpStop, ASessionsStopCutsOnlyItsOwnRequestsShort) {
  RawServer holding([](RawServer::Socket fd, RawServer& server) {
    RawServer::read_head(fd);
    server.hold();
  });
  RawServer answering_late([](RawServer::Socket fd, RawServer& server) {
    RawServer::read_head(fd);
    server.hold(1500ms);
    RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
  });
  StopSource first_stop, second_stop;
  HttpSession first, second;
  first.set_stop(first_stop.token());
  second.set_stop(second_stop.token());

  auto other = std::async(std::launch::async, [&] { return second.get(answering_late.url("/poll"), 30.0).content; });
  std::thread stopper([first_stop] {
    std::this_thread::sleep_for(200ms);
    first_stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(first.get(holding.url("/poll"), 30.0), Stopped);
  // Within the wait loop's slices, far from the request's own 30 s and the server's 10 s hold.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  stopper.join();
  EXPECT_EQ(other.get(), "late");

  const int connections = holding.connections();
  EXPECT_THROW(first.get(holding.url("/again"), 30.0), Stopped);
  EXPECT_EQ(holding.connections(), connections);
  RawServer healthy([](RawServer::Socket fd, RawServer&) {
    RawServer::read_head(fd);
    RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  Request owed;
  owed.url = healthy.url("/report");
  owed.timeout = Timeout(5.0);
  owed.on_stop = OnStop::carry_on;
  EXPECT_EQ(first.request(owed).content, "ok");
}

// ---- What a peer can make a request hold -------------------------------------------------

// A handler that reads the request, sends `head`, then `piece` every 50 ms for
// 5 s, then `end`: each wait stays short, so only a total time-out ends the
// request before then.
RawServer::Handler trickle(std::string head, std::string piece, std::string end) {
  return [=](RawServer::Socket fd, RawServer& server) {
    RawServer::read_request(fd);
    RawServer::send_all(fd, head);
    for (int i = 0; i < 100; ++i) {
      server.hold(50ms);
      if (!RawServer::send_all(fd, piece)) return;
    }
    RawServer::send_all(fd, end);
  };
}

TEST(HttpBounds, TotalTimeOutEndsATricklingPeerWithTheKindOfTheWait) {
  const struct {
    const char* name;
    RawServer::Handler handler;
    FailureKind kind;
  } cases[] = {
      {"interim heads, never the final one",
       trickle("", "HTTP/1.1 102 Processing\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
       FailureKind::ResponseTimedOut},
      {"a body byte now and then",
       trickle("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n", "0\r\n\r\n"),
       FailureKind::TransportFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.handler);
    HttpSession session;
    Request request;
    request.method = "POST";
    request.url = server.url("/print");
    request.file = MultipartFile{"file", "label.pdf", "application/pdf", "%PDF"};
    // Only the total can end it early; the head or the first interim head
    // comes well within it.
    request.timeout = Timeout(5.0, 5.0, SERVER_MOVE);
    const auto failure = failure_of([&] { session.request(request); });
    EXPECT_EQ(failure.kind(), c.kind) << failure.what();
    EXPECT_THAT(failure.what(), ::testing::HasSubstr("within the total time-out of 1.5 seconds"));
    expect_still_usable(session);
  }
}

TEST(HttpBounds, BodyOverItsLimitIsCutOrFailsTheRequest) {
  constexpr size_t LIMIT = 1 << 20;
  // 64 MiB of zeros in about 64 KiB of gzip.
  const std::string bomb = compress(std::string(64 << 20, '\0'), 15 + 16);
  const struct {
    const char* name;
    RawServer::Handler handler;
    BodyLimit::Over over;
  } cases[] = {
      {"compressed bomb, cut", [&](RawServer::Socket fd, RawServer&) {
         RawServer::read_head(fd);
         RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                     std::to_string(bomb.size()) + "\r\n\r\n" + bomb);
       }, BodyLimit::Over::Cut},
      {"compressed bomb, failing", [&](RawServer::Socket fd, RawServer&) {
         RawServer::read_head(fd);
         RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                     std::to_string(bomb.size()) + "\r\n\r\n" + bomb);
       }, BodyLimit::Over::Fail},
      // Refused on the announcement: the body, which never comes, is not waited for.
      {"announced larger", [](RawServer::Socket fd, RawServer& server) {
         RawServer::read_head(fd);
         RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n");
         server.hold();
       }, BodyLimit::Over::Fail},
      {"endless body", [](RawServer::Socket fd, RawServer&) {
         RawServer::read_head(fd);
         RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         const std::string chunk = "10000\r\n" + std::string(0x10000, 'p') + "\r\n";
         while (RawServer::send_all(fd, chunk)) {
         }
       }, BodyLimit::Over::Fail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.handler);
    HttpSession session;
    session.body_limit() = BodyLimit{LIMIT, c.over};
    size_t observed = 0;
    Request request;
    request.url = server.url("/file.pdf");
    request.timeout = Timeout(5.0, 20.0);
    request.on_body = [&](std::string_view piece) { observed += piece.size(); };
    if (c.over == BodyLimit::Over::Cut) {
      const Response response = session.request(request);
      EXPECT_EQ(response.status_code, 200);
      EXPECT_EQ(response.content, std::string(LIMIT, '\0'));
    } else {
      const auto failure = failure_of([&] { session.request(request); });
      EXPECT_EQ(failure.kind(), FailureKind::OtherRequestFailure) << failure.what();
      EXPECT_THAT(failure.what(), ::testing::HasSubstr("is larger than the limit of 1 MiB"));
    }
    EXPECT_LE(observed, LIMIT);
    expect_still_usable(session);
  }
}

TEST(HttpBounds, RequestLimitOverridesTheSessionsAndAnAnswerWithinItIsWhole) {
  RawServer server([](RawServer::Socket fd, RawServer&) {
    RawServer::read_head(fd);
    RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'x'));
  });
  HttpSession session;
  session.body_limit() = BodyLimit{1024};
  Request request;
  request.url = server.url("/x");
  request.timeout = 5.0;
  request.body_limit = BodyLimit{2048};
  EXPECT_EQ(session.request(request).content, std::string(2048, 'x'));
}

TEST_F(HttpSessionTest, BodyIsSeenPieceByPieceWithoutTheBodiesOfRedirects) {
  std::string seen;
  Request request;
  request.url = web.url("/hops/3");
  request.timeout = 5.0;
  request.on_body = [&](std::string_view piece) { seen += piece; };
  const Response response = session.request(request);
  EXPECT_EQ(response.content, "arrived");
  EXPECT_EQ(seen, "arrived");
}

TEST_F(HttpSessionTest, WhatTheBodyObserverThrowsEndsTheRequest) {
  struct Refused : std::runtime_error {
    Refused() : std::runtime_error("refused") {}
  };
  Request request;
  request.url = web.url("/hops/0");
  request.timeout = 5.0;
  // Memory running out while an answer is taken in fails that request only.
  request.on_body = [](std::string_view) { throw std::bad_alloc(); };
  const auto failure = failure_of([&] { session.request(request); });
  EXPECT_EQ(failure.kind(), FailureKind::OtherRequestFailure) << failure.what();
  EXPECT_THAT(failure.what(), ::testing::HasSubstr("does not fit in memory"));
  request.on_body = [](std::string_view) { throw Refused(); };
  EXPECT_THROW(session.request(request), Refused);
  EXPECT_EQ(session.get(web.url("/status/200"), 5.0).status_code, 200);
}

// ---- Proxy -----------------------------------------------------------------------------------

TEST(HttpProxy, ProxyFromTheEnvironmentIsUsed) {
  ScopedEnv no_proxy{"no_proxy", std::nullopt};
  ScopedEnv no_proxy_upper{"NO_PROXY", std::nullopt};
  std::string seen;
  std::mutex mutex;
  RawServer proxy([&](RawServer::Socket fd, RawServer&) {
    const std::string head = RawServer::read_head(fd);
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen = head;
    }
    RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
  });
  ScopedEnv http_proxy{"http_proxy", proxy.url("")};
  HttpSession session;
  // The name is never resolved here: the proxy gets the whole URL.
  EXPECT_EQ(session.get("http://printer.invalid/status", 5.0).content, "proxied");
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(seen.rfind("GET http://printer.invalid/status HTTP/1.1\r\n", 0), 0u) << seen;
}

TEST(HttpProxy, UnreachableProxyIsTransportFailure) {
  ScopedEnv no_proxy{"no_proxy", std::nullopt};
  ScopedEnv no_proxy_upper{"NO_PROXY", std::nullopt};
  ScopedEnv http_proxy{"http_proxy", "http://127.0.0.1:" + std::to_string(testing::unused_port())};
  HttpSession session;
  const auto failure = failure_of([&] { session.get("http://printer.invalid/status", 2.0); });
  EXPECT_EQ(failure.kind(), FailureKind::TransportFailure) << failure.what();
}

// A proxy that answers a tunnel's CONNECT with anything but success (asking for
// credentials, or refusing the host) is a transport failure that names the
// proxy as its cause, so the agent can say what to ask of the network.
TEST(HttpProxy, TunnelRefusedByTheProxyIsAProxyFailure) {
  ScopedEnv no_proxy{"no_proxy", std::nullopt};
  ScopedEnv no_proxy_upper{"NO_PROXY", std::nullopt};
  for (const char* answer : {"407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"office\"",
                             "403 Forbidden"}) {
    SCOPED_TRACE(answer);
    RawServer proxy([&](RawServer::Socket fd, RawServer&) {
      (void)RawServer::read_head(fd);
      RawServer::send_all(fd, std::string("HTTP/1.1 ") + answer + "\r\nContent-Length: 0\r\n\r\n");
    });
    ScopedEnv https_proxy{"https_proxy", proxy.url("")};
    HttpSession session;
    const auto failure = failure_of([&] { session.get("https://service.invalid/api", 5.0); });
    EXPECT_EQ(failure.kind(), FailureKind::TransportFailure) << failure.what();
    EXPECT_EQ(failure.cause(), FailureCause::proxy) << failure.what();
  }
}

// ---- TLS -------------------------------------------------------------------------------------

TEST(HttpTls, CertificateIsVerified) {
  TempDir dir;
  testing::write_self_signed_certificate(dir / "cert.pem", dir / "key.pem");
  LocalHttpServer server(dir / "cert.pem", dir / "key.pem");
  server.server().Get("/hello", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("hello over tls", "text/plain");
  });
  server.start();

  HttpSession untrusting;
  const auto failure = failure_of([&] { untrusting.get(server.url("/hello"), 5.0); });
  EXPECT_EQ(failure.kind(), FailureKind::TransportFailure) << failure.what();
  EXPECT_EQ(failure.cause(), FailureCause::certificate) << failure.what();

  HttpSession trusting;
  trusting.set_ca_file(dir / "cert.pem");
  EXPECT_EQ(trusting.get(server.url("/hello"), 5.0).content, "hello over tls");
  EXPECT_EQ(trusting.get(server.url("/hello", "localhost"), 5.0).content, "hello over tls");
}

}  // namespace
}  // namespace marrowfen::http
