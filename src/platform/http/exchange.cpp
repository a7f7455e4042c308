// One exchange of an HttpSession over its libcurl easy handle, driven by a
// private multi handle so that this loop, not curl, watches each wait of a
// transfer and the session's stop: set-up of the handle, the wait loop, and the
// classification of how the transfer ended (failure.cpp).

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/http/failure.h"
#include "platform/http/transfer.h"

namespace marrowfen::http {
namespace detail {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

constexpr long POLL_SLICE_MS = 100;  // longest single wait: bounds the reaction to a stop

long to_milliseconds(double seconds) {
  if (!(seconds > 0)) return 1;
  const double ms = std::ceil(seconds * 1000.0);
  return ms > 1e9 ? 1000000000L : std::max(1L, static_cast<long>(ms));
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// What the handle refers to during one transfer, freed after it.
struct OwnedParts {
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  std::unique_ptr<UploadSource> upload;
};

// Sets the per-transfer options of `easy` for `outgoing`. The options that stay
// the same are set once, in the session's constructor: curl's option reset would
// also switch off the cookie engine.
OwnedParts set_up(CURL* easy, const Outgoing& outgoing, const Timeout& timeout, TransferState& transfer) {
  OwnedParts owned;
  curl_easy_setopt(easy, CURLOPT_URL, outgoing.url.url.c_str());
  // A request whose peer is judged goes straight to its host: through a proxy
  // the connection would reach the proxy, and the proxy the host. Otherwise the
  // environment's proxy settings hold.
  curl_easy_setopt(easy, CURLOPT_PROXY, transfer.peer_rule ? "" : nullptr);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, to_milliseconds(timeout.connect));
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);

  curl_slist* raw_list = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(raw_list, line.c_str());
    if (!next) {
      curl_slist_free_all(raw_list);
      throw std::bad_alloc();
    }
    raw_list = next;
  };
  for (const auto& [name, value] : outgoing.headers) append(value.empty() ? name + ";" : name + ": " + value);
  // Send bodies at once instead of waiting for a "100 Continue" first.
  if (outgoing.headers.find("Expect") == outgoing.headers.end()) append("Expect:");
  // An empty body is not form data.
  if (outgoing.body_kind == BodyKind::Empty && outgoing.headers.find("Content-Type") == outgoing.headers.end()) append("Content-Type:");
  owned.header_list.reset(raw_list);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, owned.header_list.get());

  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(easy, CURLOPT_MIMEPOST, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);  // also clears a body-less HEAD and uploads
  switch (outgoing.body_kind) {
    case BodyKind::None:
      if (outgoing.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      } else if (outgoing.method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, outgoing.method.c_str());
      }
      break;
    case BodyKind::Empty:
    case BodyKind::Json:
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(outgoing.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, outgoing.body.c_str());  // the body outlives the transfer
      if (outgoing.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, outgoing.method.c_str());
      break;
    case BodyKind::Multipart: {
      owned.mime.reset(curl_mime_init(easy));
      curl_mimepart* part = owned.mime ? curl_mime_addpart(owned.mime.get()) : nullptr;
      if (!part) throw std::bad_alloc();
      // curl escapes '"', CR and LF in the name and file name of the part header.
      curl_mime_name(part, outgoing.file->field_name.c_str());
      curl_mime_filename(part, outgoing.file->file_name.c_str());
      if (!outgoing.file->content_type.empty()) curl_mime_type(part, outgoing.file->content_type.c_str());
      // Read from the caller's bytes as they are sent: the file is not copied.
      owned.upload = std::make_unique<UploadSource>(UploadSource{&outgoing.file->content, 0});
      curl_mime_data_cb(part, static_cast<curl_off_t>(outgoing.file->content.size()), read_upload, seek_upload,
                        nullptr, owned.upload.get());
      curl_easy_setopt(easy, CURLOPT_MIMEPOST, owned.mime.get());
      if (outgoing.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, outgoing.method.c_str());
      break;
    }
  }
  return owned;
}

// Takes the handle out of the multi handle and clears what referred to the
// transfer, however the exchange ends.
struct Detach {
  CURLM* multi;
  CURL* easy;
  ~Detach() {
    curl_multi_remove_handle(multi, easy);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, nullptr);
  }
};

struct WaitOutcome {
  Abort abort = Abort::None;
  CURLcode result = CURLE_OK;
  bool finished = false;  // curl reported the transfer done, with `result`
  bool past_deadline = false;  // the whole request's time ran out
};

// What the transfer was doing: which wait a time-out ends.
Abort phase_of(CURL* easy, const TransferState& transfer) {
  if (!transfer.connected) return Abort::NoConnection;
  if (transfer.head_complete) return Abort::BodyStall;
  if (!transfer.head_started) {
    curl_off_t up = 0, upload_total = -1;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &upload_total);
    if (upload_total > 0 && up < upload_total) return Abort::SendStall;
  }
  return Abort::NoHead;
}

// Drives the transfer until curl finishes it, the stop comes, the
// request's deadline passes, or a wait runs past its limit: the connect value
// while the request is being sent, the read value for the answer head and for
// each wait in the body.
WaitOutcome wait_for_transfer(CURLM* multi, CURL* easy, TransferState& transfer, const Timeout& timeout,
                              const std::optional<TransferClock::time_point>& deadline, const StopToken* stop,
                              const std::string& url) {
  const auto connect_limit = std::chrono::milliseconds(to_milliseconds(timeout.connect));
  const auto read_limit = std::chrono::milliseconds(to_milliseconds(timeout.read));
  CURLcode result = CURLE_OK;
  curl_off_t last_up = -1, last_down = -1, last_header = -1;
  bool finished = false;
  for (;;) {
    int running = 0;
    const CURLMcode code = curl_multi_perform(multi, &running);
    if (code != CURLM_OK) {
      fail(FailureKind::OtherRequestFailure,
           "The transfer to " + shown(url) + " failed: " + curl_multi_strerror(code) + ".");
    }
    const auto now = TransferClock::now();
    curl_off_t up = 0, down = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    if (up != last_up || down != last_down || transfer.header_bytes != last_header) {
      last_up = up;
      last_down = down;
      last_header = transfer.header_bytes;
      if (transfer.connected) transfer.last_activity = now;
    }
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
    if (stop && stop->stop_requested()) return {Abort::Stop, result, finished};
    if (deadline && now >= *deadline) return {phase_of(easy, transfer), result, finished, true};
    long wait_ms = POLL_SLICE_MS;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      wait_ms = std::clamp<long>(static_cast<long>(left), 1, POLL_SLICE_MS);
    }
    if (transfer.connected) {
      const Abort kind = phase_of(easy, transfer);
      const TransferClock::duration limit = kind == Abort::SendStall ? connect_limit : read_limit;
      const auto idle = now - transfer.last_activity;
      if (idle >= limit) return {kind, result, finished};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - idle).count();
      wait_ms = std::clamp<long>(static_cast<long>(left), 1, wait_ms);
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
  return {Abort::None, result, finished};
}

Response finished_response(TransferState& transfer, const Outgoing& outgoing) {
  Response response = std::move(transfer.response);
  if (response.reason.empty()) response.reason = standard_reason(response.status_code);
  response.url = outgoing.url.url;
  return response;
}

}  // namespace
}  // namespace detail

HttpSession::Impl::Impl() {
  detail::global_init();
  easy = curl_easy_init();
  multi = curl_multi_init();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    throw std::runtime_error("The HTTP client could not be initialised.");
  }
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Server certificates are checked against the system's own store where the
  // TLS library has none (Windows); curl ignores this elsewhere.
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory only
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, detail::on_header);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, detail::on_body);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, detail::on_connected);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
  }

HttpSession::Impl::~Impl() {
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
}

Response HttpSession::Impl::exchange(const detail::Outgoing& outgoing, const Timeout& timeout,
                                     const detail::Bounds& bounds) {
  using namespace detail;
  TransferState transfer;
  transfer.easy = easy;
  transfer.limit = bounds.limit;
  transfer.on_body = bounds.on_body;
  transfer.peer_rule = bounds.peer_rule;
  error_buffer[0] = '\0';
  const OwnedParts owned = set_up(easy, outgoing, timeout, transfer);

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    fail(FailureKind::OtherRequestFailure, "The HTTP client could not start a transfer.");
  }
  const Detach detach{multi, easy};
  const WaitOutcome outcome =
      wait_for_transfer(multi, easy, transfer, timeout, bounds.deadline, bounds.stop, outgoing.url.url);

  const std::string target = outgoing.method + " " + shown(outgoing.url.url);
  if (outcome.past_deadline) raise_for_deadline(outcome.abort, target, timeout);
  raise_for_abort(outcome.abort, target, timeout);
  if (transfer.refused_peer) {
    fail(FailureKind::TransportFailure,
         "Refused the connection for " + target + ": it reached " + *transfer.refused_peer +
             ", a loopback, link-local, multicast or unspecified address, which only an announcement from that "
             "address may lead to (this one came from " +
             (transfer.peer_rule->announced_from.empty() ? std::string("no address")
                                                         : transfer.peer_rule->announced_from) +
             "); nothing was sent.");
  }
  if (!outcome.finished) fail(FailureKind::OtherRequestFailure, "The transfer " + target + " ended without a result.");
  if (transfer.callback_failure) std::rethrow_exception(transfer.callback_failure);
  if (transfer.too_large && !transfer.out_of_memory) {
    fail(FailureKind::OtherRequestFailure,
         "The answer to " + target + " is larger than the limit of " + size_text(transfer.limit->bytes) + ".");
  }
  if (transfer.cut && !transfer.out_of_memory) {
    // The part kept is the answer; a transfer that failed otherwise first still fails.
    if (outcome.result == CURLE_WRITE_ERROR) return finished_response(transfer, outgoing);
  }
  if (outcome.result != CURLE_OK) {
    const std::string description =
        text::redact_urls(error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(outcome.result));
    long connect_code = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    raise_for_result(outcome.result, description, target, timeout, transfer.head_complete, transfer.out_of_memory,
                     connect_code);
  }

  return finished_response(transfer, outgoing);
}

}  // namespace marrowfen::http
