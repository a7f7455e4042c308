#pragma once
// The HTTP client facility: sessions over libcurl with default headers, cookies,
// connection reuse, per-request time-outs, redirects followed by the facility
// itself, and one failure type whose kind callers tell apart.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "platform/sync/stop.h"

namespace marrowfen::http {

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::map<std::string, std::string, CaseInsensitiveLess>;

struct Response {
  int status_code = 0;
  std::string reason;                 // reason phrase, e.g. "Unauthorized"
  std::string url;                    // final URL after redirects
  Headers headers;                    // answer headers (last value wins for repeats)
  std::string content;                // body bytes, content encoding undone

  std::optional<std::string> header(const std::string& name) const;
  // Body parsed as JSON; throws RequestFailure(BodyNotJson).
  Json json() const;
  // Body decoded to text: the Content-Type charset; ISO-8859-1 for text/* without
  // one; UTF-8 for application/json; otherwise a guess; bad bytes become U+FFFD.
  std::string text() const;
  // Throws RequestFailure(StatusFailure) for 400 to 599.
  void raise_for_status() const;
};

enum class FailureKind {
  TransportFailure,
  ConnectTimedOut,     // also a TransportFailure and a time-out
  ResponseTimedOut,
  StatusFailure,
  BodyNotJson,
  OtherRequestFailure,
};

// Where a TransportFailure is known to come from, when the client can tell: a
// certificate this system does not trust (the server's, or a proxy's that
// inspects secure connections), or a proxy that could not be used (its name
// not resolved, its handshake failed, or it refused the tunnel, 407 included).
enum class FailureCause { unspecified, certificate, proxy };

class RequestFailure : public std::runtime_error {
 public:
  RequestFailure(FailureKind kind, const std::string& description,
                 std::optional<Response> response = std::nullopt,
                 FailureCause cause = FailureCause::unspecified);
  FailureKind kind() const { return _kind; }
  FailureCause cause() const { return _cause; }
  // TransportFailure or ConnectTimedOut.
  bool is_transport_failure() const;
  // ConnectTimedOut or ResponseTimedOut.
  bool is_timeout() const;
  // The answer of a StatusFailure (or of a BodyNotJson).
  const std::optional<Response>& response() const { return _response; }
  std::optional<int> status_code() const;

 private:
  FailureKind _kind;
  std::optional<Response> _response;
  FailureCause _cause;
};

// Seconds. One value bounds the connect, each wait while sending and each wait
// for answer data; a pair (connect, read) where connect also bounds each wait
// while sending. `total`, when given, also bounds the whole request, redirects
// included, so that a peer which keeps every single wait short (an interim
// answer or a body byte now and then) cannot hold it for ever.
struct Timeout {
  double connect;
  double read;
  std::optional<double> total;
  Timeout(double both) : connect(both), read(both) {}  // NOLINT: implicit on purpose
  Timeout(double connect_s, double read_s) : connect(connect_s), read(read_s) {}
  Timeout(double connect_s, double read_s, double total_s) : connect(connect_s), read(read_s), total(total_s) {}
};

// The most bytes of an answer body (content encoding undone) that a request
// holds. Past it the answer is either cut there, the rest left unread (Cut), or
// the request fails as an OtherRequestFailure (Fail), at once when the
// announced Content-Length is already larger.
struct BodyLimit {
  enum class Over { Cut, Fail };
  std::size_t bytes;
  Over over = Over::Fail;
};

// Which peers a request may reach when its address was named by someone else
// (a printer's discovery answer): a peer at a loopback, unspecified,
// link-local or multicast address (an IPv4-mapped IPv6 address judged as its
// IPv4 address) is refused unless it is `announced_from`, the IPv4 address in
// dotted decimal form that the announcement came from; there ::1 counts as
// 127.0.0.1, since the loopback names stand for both. Empty: no such peer.
struct PeerRule {
  std::string announced_from;
};

// Whether a connection that reached `peer` (an IP address as libcurl writes
// it) may be used under `rule`. A peer that is no IP address is refused.
bool is_allowed_peer(std::string_view peer, const PeerRule& rule);

// What a stop of the session does to a request: cuts it short (the usual), or
// leaves it to its time-outs, for what is owed after a stop (the last report of
// a job the stop cut short).
enum class OnStop { cut_short, carry_on };

struct MultipartFile {
  std::string field_name;
  std::string file_name;
  std::string content_type;
  std::string content;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Query parameters, appended in this order, form-encoded (UTF-8, space as '+',
  // all but ASCII letters, digits and "-_.~" percent-encoded).
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<Json> json;                 // body as application/json (json::dumps)
  std::optional<MultipartFile> file;        // body as multipart/form-data (wins over json)
  Headers headers;                          // added to (and overriding) the defaults
  Timeout timeout{30.0};
  std::optional<BodyLimit> body_limit;      // none: the session's
  // Sees each piece of the answer body as it arrives (content encoding undone,
  // within the body limit), before it is kept; the bodies of redirects that are
  // followed are not shown. What it throws fails the request and is raised
  // from request() as it is.
  std::function<void(std::string_view)> on_body;
  // When set, the address that each connection of the request reaches (also
  // for every redirect it follows) is judged by the rule once the connection
  // is made, before any of the request is sent; a refused peer fails the
  // request as a TransportFailure. Such a request never goes through a proxy,
  // so the peer judged is the host itself.
  std::optional<PeerRule> peer_rule;
  OnStop on_stop = OnStop::cut_short;
};

// Form-encodes `value` as described for Request::params.
std::string form_encode(const std::string& value);

// Most redirects one request follows; the next one fails the request.
inline constexpr int MAX_REDIRECTS = 30;

// Whether a redirect from `from_url` to `to_url` carries the Authorization header
// along: only while the host stays the same (compared without regard to case)
// and neither scheme nor port changes; a move from http to https on the default
// ports keeps it; an explicit default port counts as no port. False when either
// URL cannot be parsed.
bool should_keep_authorization(const std::string& from_url, const std::string& to_url);

// Decodes body bytes to UTF-8 text by a Content-Type header value, the rules of
// Response::text(): its charset parameter; without one ISO-8859-1 for text/*
// and UTF-8 for application/json; for any other type a guess from the bytes (a
// byte-order mark names UTF-8, UTF-16 or UTF-32, anything else is read as UTF-8);
// an unknown charset is read as UTF-8. Bytes that do not decode become U+FFFD.
std::string decode_text(std::string_view body, std::string_view content_type);

// The User-Agent header of a fresh session: the product named by
// set_user_agent_product, then libcurl's, e.g. "marrowfen-http/0.3.4
// libcurl/7.88.1" ("libcurl/7.88.1" while none is named).
std::string default_user_agent();
// Names the product that default_user_agent() begins with; set once by the
// program at its start, before any session exists.
void set_user_agent_product(std::string product);

// Test seam, for the whole process: while set, every request of every session
// (also the sessions that commands make for themselves) is handed to the
// exchange once it has passed its checks, the session's default headers and
// the JSON Content-Type merged into its headers, instead of going to the
// network; what the exchange returns or throws is the request's outcome, as
// it is (no redirect followed, no body limit applied; `on_body` sees the
// answer's body as one piece).
// Empty: the network again. Set it while no request is under way.
using TestExchange = std::function<Response(const Request&)>;
void set_test_exchange(TestExchange exchange);

// One libcurl easy handle: default headers, connection reuse, in-memory cookies,
// proxy environment variables, TLS verification against the system store. Used
// by one thread at a time.
class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Default headers sent with every request; changeable in place. A fresh
  // session holds User-Agent (default_user_agent()), Accept-Encoding
  // "gzip, deflate", Accept "*/*" and Connection "keep-alive"; a request
  // without any User-Agent still carries default_user_agent().
  Headers& headers() { return _headers; }
  const Headers& headers() const { return _headers; }

  // The body limit of requests that state none; none at first.
  std::optional<BodyLimit>& body_limit() { return _body_limit; }

  // The stop that cuts this session's requests short: a request begun after it
  // came fails at once, and one under way within the wait loop's slice of a
  // tenth of a second, with marrowfen::Stopped (unless the request carries on,
  // OnStop::carry_on). None at first: a token of no stop.
  void set_stop(StopToken stop) { _stop = std::move(stop); }
  const StopToken& stop() const { return _stop; }

  // Performs the request, following redirects (at most 30). Never checks the
  // status: callers call raise_for_status(). Throws RequestFailure, or
  // marrowfen::Stopped when the session's stop comes first.
  //
  // Redirects (301, 302, 303, 307, 308 with a Location): a 303 or 302 (but for
  // HEAD) and a 301 after POST continue as GET; all but 307 and 308 drop the
  // body and its Content-Type; Authorization goes along only as
  // should_keep_authorization() allows, and once dropped stays dropped. Two
  // redirects are refused (OtherRequestFailure): any from https to http, and a
  // 307 or 308 that would send a body to another origin (scheme, host, port).
  //
  // Failure kinds: a bad URL, method or header, a redirect to a scheme other
  // than http/https, the 31st redirect, a transfer broken off within the body
  // and an undecodable content encoding are OtherRequestFailure; no connection
  // within the connect value (TLS handshake included) is ConnectTimedOut; no
  // complete answer head within the read value after the request went out is
  // ResponseTimedOut; a stall while sending beyond the connect value, a stall in
  // the body beyond the read value, and refused, reset, unresolved, TLS or proxy
  // failures before the head are TransportFailure. When the total time-out
  // runs out: before a connection ConnectTimedOut, while sending a
  // TransportFailure, before the final head (interim 1xx heads do not count)
  // ResponseTimedOut, within the body a TransportFailure. A body over a
  // failing BodyLimit, and memory running out for the answer, are
  // OtherRequestFailure.
  //
  // A multipart file is read by curl straight from `request`, never copied.
  Response request(const Request& request);

  Response get(const std::string& url, Timeout timeout);
  Response post_json(const std::string& url, const Json& body, Timeout timeout);
  Response put_json(const std::string& url, const Json& body, Timeout timeout);
  Response post(const std::string& url, Timeout timeout);

  // Test seam: trust this CA bundle instead of the system store.
  void set_ca_file(const std::filesystem::path& ca_file);

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
  Headers _headers;
  std::optional<BodyLimit> _body_limit;
  StopToken _stop;
};

}  // namespace marrowfen::http
