/*
 * Turns the end of a transfer into an exception whose kind tells callers what went wrong. A
 * transfer given up by the wait loop goes through raise_for_abort() or raise_for_deadline(), one
 * that curl ended through raise_for_result(), and an answer with an error status through
 * Response::raise_for_status(). The first three build their text from the target and the limits in
 * Timeout; the last also puts the answer itself into the failure. RequestFailure then groups the
 * kinds into transport failures and time-outs, two groups that overlap in ConnectTimedOut.
 */
#include "platform/http/failure.h"

#include <cstdio>

#include "platform/sync/stop.h"

namespace marrowfen::http {
namespace detail {
namespace {

// Transport-level codes: a TransportFailure before the head of the answer, a
// transfer broken off after it.
bool is_network_error(CURLcode code) {
  // CURLE_OPERATION_TIMEDOUT and CURLE_BAD_CONTENT_ENCODING are left out because
  // raise_for_result() deals with them before it asks here. A code missing from this list ends as
  // an OtherRequestFailure, so is_transport_failure() is false for it.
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

// The transport failures whose cause the code tells.
FailureCause cause_of(CURLcode code, long connect_code) {
  // The curl code is judged before the CONNECT status: a certificate failure stays a certificate
  // failure whatever the proxy answered.
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return FailureCause::certificate;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return FailureCause::proxy;
    default:
      break;
  }
  // A proxy answered the tunnel's CONNECT with anything but success.
  if (connect_code >= 300) return FailureCause::proxy;
  // Reached with a connect_code of 0 (no tunnel) or a 2xx one. With CURLE_RECV_ERROR, for example,
  // 407 gives proxy above, while 200 gives unspecified here.
  return FailureCause::unspecified;
}

}  // namespace

// Failures thrown this way carry no response and the cause unspecified, the constructor's
// defaults. The header declares it [[noreturn]], which lets the switches below do without a break
// after each call.
void fail(FailureKind kind, const std::string& description) { throw RequestFailure(kind, description); }

// %g drops trailing zeros and keeps six significant digits: 30.0 becomes "30" and 0.5 stays "0.5".
// Its longest output is far shorter than the 32 bytes.
std::string seconds_text(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", seconds);
  return buffer;
}

// The result is a string literal, so it is never null and need not be freed. A code not listed,
// such as 419, gives the empty string.
const char* standard_reason(int code) {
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

void raise_for_abort(Abort abort, const std::string& target, const Timeout& timeout) {
  // Every case but None leaves by throwing, so no case runs into the next one.
  switch (abort) {
    case Abort::None:
      return;
    case Abort::Stop:
      throw Stopped{};
    case Abort::NoConnection:  // only the total time-out ends this wait
      raise_for_deadline(abort, target, timeout);
    case Abort::SendStall:
      // The limit named is the connect value, which also bounds each wait while sending. The kind
      // is TransportFailure, so is_timeout() is false for this stall.
      fail(FailureKind::TransportFailure, "Sending the request " + target + " stalled for more than " +
                                              seconds_text(timeout.connect) + " seconds.");
    case Abort::NoHead:
      fail(FailureKind::ResponseTimedOut, "No answer to " + target + " within the read time-out of " +
                                              seconds_text(timeout.read) + " seconds.");
    case Abort::BodyStall:
      fail(FailureKind::TransportFailure, "Reading the answer to " + target + " stalled for more than " +
                                              seconds_text(timeout.read) + " seconds.");
  }
}

void raise_for_deadline(Abort phase, const std::string& target, const Timeout& timeout) {
  // Without a total the text falls back to the read value, so value_or() never meets an empty
  // optional as an error. With Timeout(5, 30, 120) it reads "within the total time-out of 120
  // seconds."
  const std::string within =
      " within the total time-out of " + seconds_text(timeout.total.value_or(timeout.read)) + " seconds.";
  switch (phase) {
    case Abort::NoConnection:
      fail(FailureKind::ConnectTimedOut, "No connection for " + target + within);
    case Abort::SendStall:
      fail(FailureKind::TransportFailure, "The request " + target + " was not sent" + within);
    case Abort::NoHead:
      fail(FailureKind::ResponseTimedOut, "No complete answer head to " + target + within);
    // Takes BodyStall and any other phase, so that the function throws for every value, as
    // [[noreturn]] demands.
    default:
      fail(FailureKind::TransportFailure, "The answer to " + target + " did not end" + within);
  }
}

// A larger unit is used only when it divides the count exactly, so the text is never rounded:
// 268435456 gives "256 MiB", 1572864 gives "1536 KiB" and 1536 gives "1536 bytes". Zero gives "0
// bytes".
std::string size_text(std::size_t bytes) {
  constexpr std::size_t KIB = 1024, MIB = 1024 * 1024;
  if (bytes >= MIB && bytes % MIB == 0) return std::to_string(bytes / MIB) + " MiB";
  if (bytes >= KIB && bytes % KIB == 0) return std::to_string(bytes / KIB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

void raise_for_result(CURLcode result, const std::string& detail, const std::string& target, const Timeout& timeout,
                      bool head_complete, bool out_of_memory, long connect_code) {
  // Tested before the curl code, since a callback that gives up makes curl report a general error
  // that would hide the real reason.
  if (out_of_memory) fail(FailureKind::OtherRequestFailure, "The answer to " + target + " does not fit in memory.");
  if (result == CURLE_OPERATION_TIMEDOUT) {
    // Only the connect time-out is curl's own; the other waits are watched by the wait loop.
    fail(FailureKind::ConnectTimedOut, "Connecting for " + target + " timed out after " +
                                           seconds_text(timeout.connect) + " seconds: " + detail);
  }
  if (result == CURLE_BAD_CONTENT_ENCODING) {
    fail(FailureKind::OtherRequestFailure,
         "The content encoding of the answer to " + target + " could not be undone: " + detail);
  }
  if (is_network_error(result)) {
    // Once the head is complete the same network codes mean a body cut short, which is no
    // TransportFailure and gets no cause.
    if (head_complete) {
      fail(FailureKind::OtherRequestFailure,
           "The transfer of the answer to " + target + " was broken off while the body was being read: " + detail);
    }
    // Built directly instead of through fail(), which cannot pass a cause; std::nullopt only fills
    // the place of the response before it.
    throw RequestFailure(FailureKind::TransportFailure, "Connection failure for " + target + ": " + detail,
                         std::nullopt, cause_of(result, connect_code));
  }
  // Takes all remaining codes, so the function never returns.
  fail(FailureKind::OtherRequestFailure, "Request " + target + " failed: " + detail);
}

}  // namespace detail

// Statuses outside 400 to 599 return quietly, 399 and 600 included.
void Response::raise_for_status() const {
  if (status_code < 400 || status_code > 599) return;
  // The server's own phrase comes first; HTTP/2 answers carry none, so the standard one stands in
  // for it.
  const std::string phrase = reason.empty() ? detail::standard_reason(status_code) : reason;
  const char* side = status_code < 500 ? "Client Error" : "Server Error";
  // A 404 without a phrase reads "404 Client Error: Not Found for url: ...". Passing *this copies
  // the whole answer, body included, so the failure can outlive this Response.
  throw RequestFailure(FailureKind::StatusFailure,
                       std::to_string(status_code) + " " + side + ": " + phrase + " for url: " + detail::shown(url), *this);
}

RequestFailure::RequestFailure(FailureKind kind, const std::string& description, std::optional<Response> response,
                               FailureCause cause)
    : std::runtime_error(description), _kind(kind), _response(std::move(response)), _cause(cause) {}

// ConnectTimedOut is also true for is_timeout(), so a caller that tests both must choose which
// goes first.
bool RequestFailure::is_transport_failure() const {
  return _kind == FailureKind::TransportFailure || _kind == FailureKind::ConnectTimedOut;
}

// Stalls while sending or within the body are not counted, even when the total time-out ended
// them, because they are thrown as TransportFailure.
bool RequestFailure::is_timeout() const {
  return _kind == FailureKind::ConnectTimedOut || _kind == FailureKind::ResponseTimedOut;
}

// Empty for a failure without an answer, such as any thrown by fail(), so callers must check
// before using the value.
std::optional<int> RequestFailure::status_code() const {
  if (!_response) return std::nullopt;
  return _response->status_code;
}

}  // namespace marrowfen::http
