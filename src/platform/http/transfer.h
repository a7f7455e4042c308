#pragma once
// One transfer of the HTTP facility: the outgoing request as curl is to send
// it, the state curl's callbacks fill in, and the session's curl handles.

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/http.h"
#include "platform/http/url.h"

namespace marrowfen::http {
namespace detail {

using TransferClock = std::chrono::steady_clock;

enum class BodyKind { None, Empty, Json, Multipart };

// What goes out in one hop of a request; redirects change it between hops.
struct Outgoing {
  std::string method;
  ParsedUrl url;
  Headers headers;
  BodyKind body_kind = BodyKind::None;
  std::string body;                   // Empty and Json
  const MultipartFile* file = nullptr;  // Multipart: the caller's, read in place
};

// What bounds one request beyond its time-outs, the same for each of its hops.
struct Bounds {
  std::optional<TransferClock::time_point> deadline;  // of the whole request
  std::optional<BodyLimit> limit;                     // of each answer body
  const std::function<void(std::string_view)>* on_body = nullptr;  // sees the final answer's body
  const PeerRule* peer_rule = nullptr;                                // judges each connection's peer
};

// State of one transfer, shared with curl's callbacks.
struct TransferState {
  Response response;
  bool connected = false;      // connection ready, request about to be sent
  bool head_started = false;   // a status line came
  bool head_complete = false;  // the final head (not an interim 1xx) is complete
  curl_off_t header_bytes = 0;
  bool out_of_memory = false;  // a callback could not store what came
  bool too_large = false;      // the body is over a limit that fails the request
  bool cut = false;            // the body was cut at its limit; the rest is left unread
  std::exception_ptr callback_failure;  // what the caller's body callback threw
  std::optional<BodyLimit> limit;
  const std::function<void(std::string_view)>* on_body = nullptr;
  const PeerRule* peer_rule = nullptr;
  std::optional<std::string> refused_peer;  // the address a connection reached that the rule refused
  TransferClock::time_point last_activity;
  CURL* easy = nullptr;
};

// The multipart file part, read by curl straight from the caller's bytes.
struct UploadSource {
  const std::string* content = nullptr;
  size_t offset = 0;
};

// curl's global set-up, once per process.
void global_init();

// curl's callbacks; `user` is the TransferState.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept;
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept;
// The upload of a multipart file part; `user` is the UploadSource.
size_t read_upload(char* buffer, size_t size, size_t count, void* user) noexcept;
int seek_upload(void* user, curl_off_t offset, int origin) noexcept;
// Judges the peer by the transfer's PeerRule, if any: a refused one aborts
// the transfer before the request is sent.
int on_connected(void* user, char* conn_primary_ip, char* conn_local_ip, int conn_primary_port,
                 int conn_local_port);

}  // namespace detail

struct HttpSession::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::optional<std::string> ca_file;
  char error_buffer[CURL_ERROR_SIZE] = {};

  Impl();
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Sends one hop and reads its answer; no redirects are followed here.
  Response exchange(const detail::Outgoing& outgoing, const Timeout& timeout, const detail::Bounds& bounds);
};

}  // namespace marrowfen::http
