// HttpSession over one libcurl easy handle driven by a private multi handle, so
// that this loop, not curl, watches each wait of a transfer and the interrupt
// flag. Redirects are followed here, not by curl, to apply the method and
// Authorization rules of the facility.

#include "platform/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "marrowfen/version.h"
#include "platform/text/text.h"
#include "platform/memory/huge_pages.h"
#include "platform/sync/interrupt.h"

namespace marrowfen::http {

namespace {

using text::ascii_lower;
using text::ascii_upper;
using text::trim;
using Clock = std::chrono::steady_clock;

// Runs HTTP requests for a session and turns each way they can go wrong into a typed failure. A
// request is checked and its body chosen first, then one exchange runs per hop, and the redirect
// loop decides what the next hop may carry. Within an exchange, curl's callbacks fill a shared
// state record while the wait loop reads it to tell progress from a stall. The callbacks run
// inside the loop's own call to curl, so that record needs no lock. Cookies and open connections
// outlast an exchange, whereas its headers, body and callback state are unhooked from the handle
// at the end.
constexpr long POLL_SLICE_MS = 100;  // longest single wait: bounds the reaction to an interrupt
constexpr curl_off_t MAX_RESERVE = curl_off_t{1} << 30;  // most body memory taken ahead of arrival

// Sessions may be created on several threads at once; the once flag makes one of them initialise
// curl while the others wait for it to finish.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string seconds_text(double seconds) {
  char buffer[32];
  // %g drops trailing zeros: 30.0 gives "30" and 0.5 gives "0.5".
  std::snprintf(buffer, sizeof buffer, "%g", seconds);
  return buffer;
}

[[noreturn]] void fail(FailureKind kind, const std::string& description) {
  throw RequestFailure(kind, description);
}

// ---- URLs -------------------------------------------------------------------

struct CurlUrl {
  CURLU* handle = curl_url();
  CurlUrl() = default;
  // A copy would hold the same handle, and the second destructor would free it again.
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  ~CurlUrl() { curl_url_cleanup(handle); }

  // Returns nothing both for a part the URL lacks and for a part curl cannot give, so callers pick
  // their own fallback.
  std::optional<std::string> get(CURLUPart part, unsigned int flags = 0) const {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string result(value);
    // curl allocated the text, so it goes back through curl_free once it has been copied.
    curl_free(value);
    return result;
  }
};

struct ParsedUrl {
  std::string url;     // normalised form
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::optional<std::string> port;  // only when given and not the scheme's default
};

// Spaces and bytes beyond ASCII are percent-encoded; other schemes are parsed so
// that they can be named in the failure.
constexpr unsigned int URL_FLAGS = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;

bool allowed_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// Parses an absolute http or https URL; a description of the fault otherwise.
std::optional<ParsedUrl> parse_absolute(const CurlUrl& parsed, const std::string& original, std::string* fault) {
  ParsedUrl result;
  result.scheme = ascii_lower(parsed.get(CURLUPART_SCHEME).value_or(""));
  if (!allowed_scheme(result.scheme)) {
    if (fault) *fault = "Unsupported URL scheme '" + result.scheme + "' in '" + original + "': only http and https are allowed.";
    return std::nullopt;
  }
  result.host = ascii_lower(parsed.get(CURLUPART_HOST).value_or(""));
  if (result.host.empty()) {
    if (fault) *fault = "Invalid URL '" + original + "': no host supplied.";
    return std::nullopt;
  }
  result.port = parsed.get(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  result.url = parsed.get(CURLUPART_URL).value_or(original);
  return result;
}

std::optional<ParsedUrl> parse_url(const std::string& url, std::string* fault) {
  CurlUrl parsed;
  const CURLUcode code = curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), URL_FLAGS);
  if (code != CURLUE_OK) {
    if (fault) {
      // curl's own message for a missing scheme would be obscure, so "example.com/x", which has no
      // "://", gets a text that says what was expected. Other faults keep curl's wording.
      const auto separator = url.find("://");
      const bool scheme_like = separator != std::string::npos && text::is_scheme_name(url.substr(0, separator));
      if (!scheme_like) {
        *fault = "Invalid URL '" + url + "': no scheme supplied (expected http:// or https://).";
      } else {
        *fault = "Invalid URL '" + url + "': " + curl_url_strerror(code) + ".";
      }
    }
    return std::nullopt;
  }
  return parse_absolute(parsed, url, fault);
}

// The throwing form of parse_url(), for URLs that come from the caller of a request.
ParsedUrl checked_url(const std::string& url) {
  std::string fault;
  auto parsed = parse_url(url, &fault);
  if (!parsed) fail(FailureKind::OtherRequestFailure, fault);
  return *parsed;
}

// `location` resolved against `base`.
ParsedUrl resolve_location(const std::string& base, const std::string& location) {
  CurlUrl parsed;
  if (curl_url_set(parsed.handle, CURLUPART_URL, base.c_str(), URL_FLAGS) != CURLUE_OK) {
    fail(FailureKind::OtherRequestFailure, "Invalid URL '" + base + "'.");
  }
  const CURLUcode code = curl_url_set(parsed.handle, CURLUPART_URL, location.c_str(), URL_FLAGS);
  if (code != CURLUE_OK) {
    fail(FailureKind::OtherRequestFailure, "Invalid redirect location '" + location + "' from " + base + ": " +
                                               curl_url_strerror(code) + ".");
  }
  std::string fault;
  // The scheme and host are checked again after resolving, because an absolute location can name
  // another scheme, which must end in a failure here.
  auto result = parse_absolute(parsed, location, &fault);
  if (!result) fail(FailureKind::OtherRequestFailure, "Invalid redirect from " + base + ": " + fault);
  return *result;
}

// The URL with the query parameters appended, before any fragment.
std::string with_params(const std::string& url, const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.empty()) return url;
  std::string query;
  for (const auto& [name, value] : params) {
    if (!query.empty()) query += '&';
    query += form_encode(name);
    query += '=';
    query += form_encode(value);
  }
  const auto hash = url.find('#');
  // Without a '#', `hash` is npos and substr() takes the whole URL. The query has to go before the
  // fragment, since whatever follows '#' is not part of the query.
  std::string head = url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  if (head.find('?') == std::string::npos) {
    head += '?';
  } else if (head.back() != '?' && head.back() != '&') {
    head += '&';
  }
  return head + query + fragment;
}

// ---- Reason phrases ---------------------------------------------------------

const char* standard_reason(int code) {
  // Stands in when an answer carries no phrase of its own. An unknown code gives an empty string
  // rather than null, so callers can build a std::string from the result directly.
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a Teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// ---- One exchange -------------------------------------------------------------

// State of one exchange, shared with curl's callbacks.
struct Exchange {
  Response response;
  bool connected = false;      // connection ready, request about to be sent
  bool head_started = false;   // a status line came
  bool head_complete = false;  // the final head (not an interim 1xx) is complete
  // Counts interim heads and trailers too. The wait loop compares it between rounds, because
  // curl's download counter covers the body alone and would miss progress in the head.
  curl_off_t header_bytes = 0;
  bool out_of_memory = false;  // a callback could not store what came
  // Has no meaning until `connected` is set: on_connected() gives it its first value, and the wait
  // loop moves it on whenever a byte counter changes.
  Clock::time_point last_activity;
  // Lets on_body() ask curl for the announced length; the exchange does not own the handle.
  CURL* easy = nullptr;
};

// curl passes one complete header line per call. Returning a number other than `length` makes curl
// end the transfer, and an exception must not cross curl's C frames, hence the catch block that
// records the failure and returns 0.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept try {
  auto& exchange = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  exchange.header_bytes += static_cast<curl_off_t>(length);
  std::string_view line(data, length);
  if (line.substr(0, 5) == "HTTP/") {
    // A new head: an interim answer's fields never mix with the final ones.
    Response& response = exchange.response;
    response.headers.clear();
    response.reason.clear();
    response.status_code = 0;
    exchange.head_started = true;
    exchange.head_complete = false;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view rest = line.substr(space + 1);
      int code = 0;
      size_t digits = 0;
      // Reads at most three digits: "HTTP/1.1 404 Not Found" gives 404 and, after trimming, "Not
      // Found". A line that ends after the code leaves the reason empty, and exchange() fills it
      // in later.
      while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
        code = code * 10 + (rest[digits] - '0');
        ++digits;
      }
      response.status_code = code;
      response.reason = std::string(trim(rest.substr(digits)));
    }
    return length;
  }
  if (exchange.head_complete) return length;  // trailers
  const std::string_view content = trim(line);
  if (content.empty()) {
    const int code = exchange.response.status_code;
    // A blank line after an interim 100 leaves the head incomplete, so the loop goes on waiting
    // for the final status line. 101 counts as final although it is below 200, since no further
    // head follows it.
    if (code >= 200 || code == 101) exchange.head_complete = true;
    return length;
  }
  const auto colon = content.find(':');
  // A line without a colon is skipped, not treated as an error: the rest of the answer stays
  // usable.
  if (colon == std::string_view::npos) return length;
  // A repeated field keeps its last value. Cookies do not depend on this map, as curl's cookie
  // engine reads the header lines itself.
  exchange.response.headers.insert_or_assign(std::string(trim(content.substr(0, colon))),
                                             std::string(trim(content.substr(colon + 1))));
  return length;
} catch (...) {
  static_cast<Exchange*>(user)->out_of_memory = true;
  return 0;  // curl ends the transfer
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept try {
  auto& exchange = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  std::string& content = exchange.response.content;
  // Holds for the first piece of the body, before anything is stored, so the reservation is made
  // once and no content has to be moved.
  if (content.empty()) {
    // Room for the announced length, within reason: the announcement is the peer's word.
    curl_off_t expected = -1;
    curl_easy_getinfo(exchange.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    // The length is -1 when it was not announced. For a compressed answer it counts the encoded
    // bytes while decoded ones arrive here, so it is a hint: append() still grows the string past
    // it.
    if (expected > 0 && expected <= MAX_RESERVE) {
      content.reserve(static_cast<size_t>(expected));
      memory::advise_huge_pages(content.data(), content.capacity());
    }
  }
  content.append(data, length);
  return length;
} catch (...) {
  static_cast<Exchange*>(user)->out_of_memory = true;
  return 0;  // curl ends the transfer
}

// curl calls this when a connection is ready, new or reused, and before it sends the request. From
// here on the wait loop's limits apply; until then curl's connect time-out does.
int on_connected(void* user, char*, char*, int, int) {
  auto& exchange = *static_cast<Exchange*>(user);
  exchange.connected = true;
  exchange.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

long to_milliseconds(double seconds) {
  // Written as a negated comparison so that NaN lands here along with zero and negatives. Zero
  // must not reach curl, which takes it as its own default connect time-out.
  if (!(seconds > 0)) return 1;
  const double ms = std::ceil(seconds * 1000.0);
  // Fractions are rounded up, so 0.0004 s becomes 1 ms and 0.5 s becomes 500. The cap of 1e9 ms,
  // about 11.5 days, fits a 32-bit long and also catches infinity.
  return ms > 1e9 ? 1000000000L : std::max(1L, static_cast<long>(ms));
}

// None sends no body at all, while Empty sends one of zero length, as for a POST without data.
// Multipart requires that the file passed to exchange() is set, because it is dereferenced there
// unchecked.
enum class BodyKind { None, Empty, Json, Multipart };

// Transport-level codes: a TransportFailure before the head of the answer, a
// transfer broken off after it.
bool is_network_error(CURLcode code) {
  // Codes not listed, such as running out of memory inside curl, are reported as other request
  // failures. Adding a code here changes what RequestFailure::is_transport_failure() tells callers
  // about it.
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:  // URLs are checked first: here an answer in HTTP/0.9
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
    case CURLE_PROXY:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
    case CURLE_INTERFACE_FAILED:
    case CURLE_UNRECOVERABLE_POLL:
      return true;
    default:
      return false;
  }
}

bool valid_header_name(const std::string& name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    // Accepts the visible ASCII characters 0x21 to 0x7E except the separators listed. Blanks and
    // control characters fall outside the range, so a name cannot end its line early. request()
    // applies the same test to the method.
    return c > 0x20 && c < 0x7F && c != ':' && c != '(' && c != ')' && c != '<' && c != '>' && c != '@' &&
           c != ',' && c != ';' && c != '\\' && c != '"' && c != '/' && c != '[' && c != ']' && c != '?' &&
           c != '=' && c != '{' && c != '}';
  });
}

bool valid_header_value(const std::string& value) {
  // The explicit length of 3 keeps the NUL in the set; built from the literal alone, the view
  // would stop in front of it. A NUL matters because the header lines go to curl as C strings and
  // would be cut there.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

}  // namespace

// ---- Public helpers -----------------------------------------------------------

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  // Folds ASCII letters alone, so "ETag" and "etag" are the same key. Comparing as unsigned char
  // gives bytes above 0x7F the same order whether plain char is signed or not.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(text::ascii_lower(x)) < static_cast<unsigned char>(text::ascii_lower(y));
  });
}

std::optional<std::string> Response::header(const std::string& name) const {
  const auto found = headers.find(name);
  // A missing field gives nullopt, which differs from a field that is present with an empty value.
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

void Response::raise_for_status() const {
  // Codes outside 400 to 599 pass, including a redirect that was returned because it had no
  // Location.
  if (status_code < 400 || status_code > 599) return;
  const std::string phrase = reason.empty() ? standard_reason(status_code) : reason;
  const char* side = status_code < 500 ? "Client Error" : "Server Error";
  // The text reads like "404 Client Error: Not Found for url: ...". The failure carries a copy of
  // the whole answer, so a handler can still read its headers and body.
  throw RequestFailure(FailureKind::StatusFailure,
                       std::to_string(status_code) + " " + side + ": " + phrase + " for url: " + url, *this);
}

RequestFailure::RequestFailure(FailureKind kind, const std::string& description, std::optional<Response> response)
    : std::runtime_error(description), _kind(kind), _response(std::move(response)) {}

bool RequestFailure::is_transport_failure() const {
  // A connect time-out counts both here and in is_timeout(), so handlers that test the two must
  // mind the order. A response time-out is not a transport failure: the request may already have
  // been acted on.
  return _kind == FailureKind::TransportFailure || _kind == FailureKind::ConnectTimedOut;
}

bool RequestFailure::is_timeout() const {
  return _kind == FailureKind::ConnectTimedOut || _kind == FailureKind::ResponseTimedOut;
}

std::optional<int> RequestFailure::status_code() const {
  // Failures raised without an answer, such as a refused connection, have no code to give.
  if (!_response) return std::nullopt;
  return _response->status_code;
}

bool should_keep_authorization(const std::string& from_url, const std::string& to_url) {
  const auto from = parse_url(from_url, nullptr);
  const auto to = parse_url(to_url, nullptr);
  // A URL that cannot be parsed counts as a different place, so the credentials are dropped.
  if (!from || !to) return false;
  if (from->host != to->host) return false;
  if (from->scheme == "http" && to->scheme == "https" && !from->port && !to->port) return true;
  return from->scheme == to->scheme && from->port == to->port;
}

std::string default_user_agent() {
  // May be called before a session exists, so it does not rely on the Impl constructor for curl's
  // initialisation.
  global_init();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return std::string("marrowfen-http/") + VERSION + " libcurl/" + (info && info->version ? info->version : "unknown");
}

// ---- The session ------------------------------------------------------------------

struct HttpSession::Impl {
  // Holds the options and cookies from one request to the next, while `multi` keeps the open
  // connections for reuse. curl allows neither handle to be used from two threads at once, so a
  // session carries one request at a time.
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::optional<std::string> ca_file;
  char error_buffer[CURL_ERROR_SIZE] = {};

  Impl() {
    global_init();
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (!easy || !multi) {
      // The destructor does not run when a constructor throws, so whichever handle was created is
      // released here.
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
      throw std::runtime_error("The HTTP client could not be initialised.");
    }
    // A second barrier behind parse_absolute(): curl itself refuses other schemes too.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Server certificates are checked against the system's own store where the
    // TLS library has none (Windows); curl ignores this elsewhere.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its time-outs, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory only
    // Turns on decoding in curl, so on_body() receives plain bytes. The Accept-Encoding entry in
    // the session's headers decides what is sent, but would not by itself get the answer decoded.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Without this, the proxy's own answer to CONNECT would reach on_header() and pass for the
    // head of the real answer.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // curl keeps this pointer and writes to it during transfers, so the buffer must live as long
    // as the handle and stay at the same address.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
  }
  ~Impl() {
    // The easy handle goes first, as curl asks. It is no longer attached to `multi` by then,
    // because exchange() detaches it on its way out.
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }

  Response exchange(const std::string& method, const ParsedUrl& url, const Headers& headers, BodyKind body_kind,
                    const std::string& body, const std::optional<MultipartFile>& file, const Timeout& timeout);
};

Response HttpSession::Impl::exchange(const std::string& method, const ParsedUrl& url, const Headers& headers,
                                     BodyKind body_kind, const std::string& body,
                                     const std::optional<MultipartFile>& file, const Timeout& timeout) {
  // The options that stay the same are set once, in the constructor: curl's
  // option reset would also switch off the cookie engine.
  Exchange state;
  state.easy = easy;
  // curl does not write to the buffer for every error, so text left from an earlier transfer could
  // otherwise be reported as the cause of this one.
  error_buffer[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_URL, url.url.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, to_milliseconds(timeout.connect));
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &state);

  curl_slist* raw_list = nullptr;
  auto append = [&](const std::string& line) {
    // Returns the list's head, or null on failure with the old list left intact, which is why the
    // result is tested before `raw_list` is replaced.
    curl_slist* next = curl_slist_append(raw_list, line.c_str());
    if (!next) {
      curl_slist_free_all(raw_list);
      throw std::bad_alloc();
    }
    raw_list = next;
  };
  // In curl's syntax "Name:" removes a header and "Name;" sends it with an empty value, so an
  // empty value needs the semicolon form.
  for (const auto& [name, value] : headers) append(value.empty() ? name + ";" : name + ": " + value);
  // Send bodies at once instead of waiting for a "100 Continue" first.
  if (headers.find("Expect") == headers.end()) append("Expect:");
  // An empty body is not form data.
  if (body_kind == BodyKind::Empty && headers.find("Content-Type") == headers.end()) append("Content-Type:");
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_list);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  // The handle still has the settings of the previous request. Unless they are cleared before the
  // switch, a GET after a PUT would go out with the verb PUT.
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(easy, CURLOPT_MIMEPOST, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);  // also clears a body-less HEAD and uploads
  switch (body_kind) {
    case BodyKind::None:
      if (method == "HEAD") {
        // HEAD needs this option rather than a custom verb: given the verb alone, curl would still
        // wait for the body that Content-Length announces.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      } else if (method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
      break;
    case BodyKind::Empty:
    case BodyKind::Json:
      // The explicit size lets a body contain NUL bytes and makes an empty one go out as zero
      // bytes. Setting the fields selects POST, so other methods then replace just the verb.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());  // `body` outlives the transfer
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      break;
    case BodyKind::Multipart: {
      mime.reset(curl_mime_init(easy));
      curl_mimepart* part = mime ? curl_mime_addpart(mime.get()) : nullptr;
      if (!part) throw std::bad_alloc();
      // curl escapes '"', CR and LF in the name and file name of the part header.
      curl_mime_name(part, file->field_name.c_str());
      curl_mime_filename(part, file->file_name.c_str());
      if (!file->content_type.empty()) curl_mime_type(part, file->content_type.c_str());
      // curl copies the data into the part, so memory briefly holds the file content twice.
      curl_mime_data(part, file->content.data(), file->content.size());
      curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime.get());
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      break;
    }
  }

  // Uses the same conversion as the option given to curl, so the limit on connecting and the one
  // on sending round alike.
  const auto connect_limit = std::chrono::milliseconds(to_milliseconds(timeout.connect));
  const auto read_limit = std::chrono::milliseconds(to_milliseconds(timeout.read));

  enum class Abort { None, Interrupt, SendStall, NoHead, BodyStall };
  Abort abort = Abort::None;
  CURLcode result = CURLE_OK;

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    fail(FailureKind::OtherRequestFailure, "The HTTP client could not start a transfer.");
  }
  // Declared after `header_list` and `mime`, so it is destroyed before them: the handle lets go of
  // both before they are freed. It also runs when a failure or an interrupt is thrown below.
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() {
      curl_multi_remove_handle(multi, easy);
      // Nothing of this exchange stays referenced by the handle.
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(easy, CURLOPT_MIMEPOST, nullptr);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
      curl_easy_setopt(easy, CURLOPT_PREREQDATA, nullptr);
    }
  } detach{multi, easy};

  // Starting at -1 makes the first round count as a change, since real counters begin at 0.
  curl_off_t last_up = -1, last_down = -1, last_header = -1;
  bool finished = false;
  for (;;) {
    int running = 0;
    // Does whatever can be done without blocking and calls the callbacks from within. The waiting
    // happens in curl_multi_poll() at the end of the round.
    const CURLMcode code = curl_multi_perform(multi, &running);
    if (code != CURLM_OK) {
      fail(FailureKind::OtherRequestFailure,
           "The transfer to " + url.url + " failed: " + curl_multi_strerror(code) + ".");
    }
    // Taken after the call above, so it is not earlier than a `last_activity` that on_connected()
    // has just set, and the idle time cannot come out negative.
    const auto now = Clock::now();
    curl_off_t up = 0, down = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    if (up != last_up || down != last_down || state.header_bytes != last_header) {
      last_up = up;
      last_down = down;
      last_header = state.header_bytes;
      if (state.connected) state.last_activity = now;
    }
    // Tested ahead of the interrupt flag: a transfer that completed in this round still delivers
    // its result.
    if (running == 0) {
      int pending = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          result = message->data.result;
          finished = true;
        }
      }
      break;
    }
    if (interrupt_requested()) {
      abort = Abort::Interrupt;
      break;
    }
    long wait_ms = POLL_SLICE_MS;
    if (state.connected) {
      // The limits are on silence, not on total time: a slow body may take hours as long as some
      // bytes arrive within each read limit.
      Clock::duration limit = read_limit;
      Abort kind = Abort::NoHead;
      if (state.head_complete) {
        kind = Abort::BodyStall;
      } else if (!state.head_started) {
        curl_off_t upload_total = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &upload_total);
        // While the request body is partly unsent, silence is a sending problem and the connect
        // limit applies. Once it is all sent, or the server has begun to answer, the read limit
        // does. Without a body the total is not positive, so this branch is skipped.
        if (upload_total > 0 && up < upload_total) {
          limit = connect_limit;
          kind = Abort::SendStall;
        }
      }
      const auto idle = now - state.last_activity;
      if (idle >= limit) {
        abort = kind;
        break;
      }
      // Rounding up avoids a wait of 0 ms, which would spin. With a 30 s limit and 29.95 s idle
      // the wait is 50 ms; with 10 s idle it is cut to the 100 ms slice.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - idle).count();
      wait_ms = std::clamp<long>(static_cast<long>(left), 1, POLL_SLICE_MS);
    }
    // Returns early when a socket becomes ready, so the slice delays the checks above but not the
    // data.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }

  const std::string target = method + " " + url.url;
  switch (abort) {
    case Abort::None:
      break;
    case Abort::Interrupt:
      throw Interrupted{};
    case Abort::SendStall:
      fail(FailureKind::TransportFailure, "Sending the request " + target + " stalled for more than " +
                                              seconds_text(timeout.connect) + " seconds.");
    case Abort::NoHead:
      fail(FailureKind::ResponseTimedOut, "No answer to " + target + " within the read time-out of " +
                                              seconds_text(timeout.read) + " seconds.");
    case Abort::BodyStall:
      fail(FailureKind::TransportFailure, "Reading the answer to " + target + " stalled for more than " +
                                              seconds_text(timeout.read) + " seconds.");
  }

  // curl can stop running without posting a completion message for this handle; `result` would
  // then still hold its initial CURLE_OK and pass for success.
  if (!finished) fail(FailureKind::OtherRequestFailure, "The transfer " + target + " ended without a result.");
  // Comes before the other checks because curl reports a callback that returned 0 as a mere write
  // error, which would hide the real cause.
  if (result != CURLE_OK && state.out_of_memory) {
    fail(FailureKind::OtherRequestFailure, "The answer to " + target + " does not fit in memory.");
  }
  if (result != CURLE_OK) {
    const std::string detail = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(result);
    if (result == CURLE_OPERATION_TIMEDOUT) {
      // Only the connect time-out is curl's own; the other waits are watched above.
      fail(FailureKind::ConnectTimedOut, "Connecting for " + target + " timed out after " +
                                             seconds_text(timeout.connect) + " seconds: " + detail);
    }
    if (result == CURLE_BAD_CONTENT_ENCODING) {
      fail(FailureKind::OtherRequestFailure,
           "The content encoding of the answer to " + target + " could not be undone: " + detail);
    }
    if (is_network_error(result)) {
      // The same code means different things on either side of the head: before it, there is no
      // answer and the failure counts as transport; after it, the server has answered, so
      // is_transport_failure() must say no.
      if (state.head_complete) {
        fail(FailureKind::OtherRequestFailure,
             "The transfer of the answer to " + target + " was broken off while the body was being read: " + detail);
      }
      fail(FailureKind::TransportFailure, "Connection failure for " + target + ": " + detail);
    }
    fail(FailureKind::OtherRequestFailure, "Request " + target + " failed: " + detail);
  }

  Response response = std::move(state.response);
  if (response.reason.empty()) response.reason = standard_reason(response.status_code);
  // The normalised URL of this hop, so after redirects the caller sees where the answer really
  // came from.
  response.url = url.url;
  return response;
}

HttpSession::HttpSession() : _impl(std::make_unique<Impl>()) {
  // Defaults for the session's requests; a request's own headers replace entries of the same name.
  _headers["User-Agent"] = default_user_agent();
  _headers["Accept-Encoding"] = "gzip, deflate";
  _headers["Accept"] = "*/*";
  _headers["Connection"] = "keep-alive";
}

HttpSession::~HttpSession() = default;

void HttpSession::set_ca_file(const std::filesystem::path& ca_file) {
  _impl->ca_file = ca_file.string();
  // Set on the handle itself, which exchange() does not reset, so the file applies to later
  // requests too. The second option covers the connection to an HTTPS proxy.
  curl_easy_setopt(_impl->easy, CURLOPT_CAINFO, _impl->ca_file->c_str());
  curl_easy_setopt(_impl->easy, CURLOPT_PROXY_CAINFO, _impl->ca_file->c_str());
}

Response HttpSession::request(const Request& request) {
  std::string method = ascii_upper(trim(request.method));
  // The method goes into the request line, where a blank or line break would change its structure,
  // so it has to be a token like a header name.
  if (method.empty() || !valid_header_name(method)) {
    fail(FailureKind::OtherRequestFailure, "Invalid request method '" + request.method + "'.");
  }
  ParsedUrl url = checked_url(with_params(request.url, request.params));

  // A copy, so headers that a redirect removes below are still there for the session's next
  // request.
  Headers headers = _headers;
  for (const auto& [name, value] : request.headers) headers.insert_or_assign(name, value);
  if (headers.find("User-Agent") == headers.end()) headers["User-Agent"] = default_user_agent();
  // Checked after merging, so session headers are covered too, and before anything is sent. A line
  // break in a value would end the header and begin another one.
  for (const auto& [name, value] : headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) {
      fail(FailureKind::OtherRequestFailure,
           "Invalid header '" + name + "': names are tokens and values hold no line breaks.");
    }
  }
  if (request.file && !valid_header_value(request.file->content_type)) {
    fail(FailureKind::OtherRequestFailure, "Invalid content type for the file part: it holds a line break.");
  }

  BodyKind body_kind = BodyKind::None;
  std::string body;
  std::optional<MultipartFile> file;
  // A file takes precedence: when both are given, the JSON is not sent. It is copied because a
  // redirect may have to drop it while the request itself is const.
  if (request.file) {
    body_kind = BodyKind::Multipart;
    file = request.file;
  } else if (request.json) {
    body_kind = BodyKind::Json;
    body = json::dumps(*request.json);
    // An explicit Content-Type from the caller or the session is kept.
    if (headers.find("Content-Type") == headers.end()) headers["Content-Type"] = "application/json";
  } else if (method != "GET" && method != "HEAD") {
    body_kind = BodyKind::Empty;
  }

  // The time-outs start afresh for each hop, so a chain of redirects can take longer than one
  // request's limits suggest.
  for (int redirects = 0;; ++redirects) {
    Response response = _impl->exchange(method, url, headers, body_kind, body, file, request.timeout);
    const int code = response.status_code;
    const auto location = response.header("Location");
    const bool is_redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    // A redirect code without a Location offers nowhere to go, so it is returned as an ordinary
    // answer.
    if (!is_redirect || !location) return response;
    // Tested after the exchange: with a limit of n, up to n + 1 exchanges run, and the failure
    // comes when the last one redirects yet again.
    if (redirects == MAX_REDIRECTS) {
      fail(FailureKind::OtherRequestFailure, "Exceeded " + std::to_string(MAX_REDIRECTS) + " redirects.");
    }
    ParsedUrl next = resolve_location(url.url, *location);

    // 302 and 303 turn every method but HEAD into GET, and 301 does so for POST alone. After a 301
    // a PUT stays a PUT but loses its body below; after a 307 or 308 both method and body are
    // repeated.
    if ((code == 303 && method != "HEAD") || (code == 302 && method != "HEAD") || (code == 301 && method == "POST")) {
      method = "GET";
    }
    if (code != 307 && code != 308) {
      // The body does not travel past a redirect that may change the method.
      body_kind = method == "GET" || method == "HEAD" ? BodyKind::None : BodyKind::Empty;
      body.clear();
      file.reset();
      // These describe the dropped body, and sending them without it would mislead the server.
      headers.erase("Content-Type");
      headers.erase("Content-Length");
      headers.erase("Transfer-Encoding");
    }
    // Must run while `url` is still the previous hop. Once erased, the header stays away for the
    // rest of the chain, even if a later hop leads back to the first host.
    if (!should_keep_authorization(url.url, next.url)) headers.erase("Authorization");
    url = std::move(next);
  }
}

namespace {

// Leaves headers, parameters and file at their defaults, so the session's headers alone apply.
// `json` stays unset for calls without a body.
Request simple_request(std::string method, const std::string& url, Timeout timeout,
                       std::optional<Json> json = std::nullopt) {
  Request request;
  request.method = std::move(method);
  request.url = url;
  request.json = std::move(json);
  request.timeout = timeout;
  return request;
}

}  // namespace

Response HttpSession::get(const std::string& url, Timeout timeout) {
  return request(simple_request("GET", url, timeout));
}

Response HttpSession::post_json(const std::string& url, const Json& body, Timeout timeout) {
  return request(simple_request("POST", url, timeout, body));
}

Response HttpSession::put_json(const std::string& url, const Json& body, Timeout timeout) {
  return request(simple_request("PUT", url, timeout, body));
}

Response HttpSession::post(const std::string& url, Timeout timeout) {
  // With no JSON and no file, request() picks the empty body, so the POST goes out with a length
  // of zero and no form content type.
  return request(simple_request("POST", url, timeout));
}

}  // namespace marrowfen::http
