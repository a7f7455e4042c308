// curl's callbacks for one transfer: the answer head, the body, and the moment
// the connection is ready.

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "platform/http/redirect.h"
#include "platform/http/transfer.h"
#include "platform/memory/huge_pages.h"
#include "platform/text/text.h"

namespace marrowfen::http::detail {
namespace {

using text::trim;

// Above 1 GiB nothing is reserved, and the string grows as bytes arrive.
constexpr curl_off_t MAX_RESERVE = curl_off_t{1} << 30;  // most body memory taken ahead of arrival

}  // namespace

// Takes one header line per call, the blank line that ends a head included. Returning length
// accepts the line; 0 makes curl end the transfer. head_started and head_complete also tell
// wait_for_transfer which wait a time-out would end.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept try {
  auto& transfer = *static_cast<TransferState*>(user);
  const size_t length = size * count;
  transfer.header_bytes += static_cast<curl_off_t>(length);
  std::string_view line(data, length);
  if (line.substr(0, 5) == "HTTP/") {
    // A new head: an interim answer's fields never mix with the final ones.
    Response& response = transfer.response;
    response.headers.clear();
    response.reason.clear();
    response.status_code = 0;
    transfer.head_started = true;
    transfer.head_complete = false;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view rest = line.substr(space + 1);
      int code = 0;
      size_t digits = 0;
      // For "HTTP/1.1 404 Not Found" the code grows 4, 40, 404 and the reason becomes "Not Found";
      // without a digit the code stays 0.
      while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
        code = code * 10 + (rest[digits] - '0');
        ++digits;
      }
      response.status_code = code;
      response.reason = std::string(trim(rest.substr(digits)));
    }
    return length;
  }
  if (transfer.head_complete) return length;  // trailers
  const std::string_view content = trim(line);
  if (content.empty()) {
    const int code = transfer.response.status_code;
    // Other 1xx answers are interim: the head stays open for the status line that follows.
    if (code >= 200 || code == 101) {
      transfer.head_complete = true;
      // An announced body over a failing limit is refused before any of it comes.
      const auto& limit = transfer.limit;
      curl_off_t announced = -1;
      curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      // An unknown length leaves announced at -1 and passes, as does a body of exactly the limit.
      if (limit && limit->over == BodyLimit::Over::Fail && announced > static_cast<curl_off_t>(limit->bytes)) {
        transfer.too_large = true;
        return 0;  // curl ends the transfer
      }
    }
    return length;
  }
  const auto colon = content.find(':');
  if (colon == std::string_view::npos) return length;
  // A repeated field keeps its last value; colons after the first stay in the value.
  transfer.response.headers.insert_or_assign(std::string(trim(content.substr(0, colon))),
                                             std::string(trim(content.substr(colon + 1))));
  return length;
} catch (...) {
  // An exception must not cross curl's C code, so a flag carries the failure to exchange.
  static_cast<TransferState*>(user)->out_of_memory = true;
  return 0;  // curl ends the transfer
}

// Gathers the body in response.content, which never grows past limit->bytes; the subtractions
// below rely on that to not wrap round.
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept try {
  auto& transfer = *static_cast<TransferState*>(user);
  const size_t length = size * count;
  std::string& content = transfer.response.content;
  const auto& limit = transfer.limit;
  if (content.empty()) {
    // Room for the announced length, within reason: the announcement is the peer's word.
    curl_off_t expected = -1;
    curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    if (limit) expected = std::min(expected, static_cast<curl_off_t>(limit->bytes));
    if (expected > 0 && expected <= MAX_RESERVE) {
      content.reserve(static_cast<size_t>(expected));
      memory::advise_huge_pages(content.data(), content.capacity());
    }
  }
  std::string_view piece(data, length);
  // With a limit of 10 and 8 bytes held, a piece of 5 exceeds the 2 left: Fail drops it whole,
  // otherwise 2 bytes are kept.
  if (limit && piece.size() > limit->bytes - content.size()) {
    if (limit->over == BodyLimit::Over::Fail) {
      transfer.too_large = true;
      return 0;  // curl ends the transfer
    }
    piece = piece.substr(0, limit->bytes - content.size());
    transfer.cut = true;
  }
  if (transfer.on_body && !is_followed_redirect(transfer.response)) (*transfer.on_body)(piece);
  content.append(piece);
  return transfer.cut ? 0 : length;  // after a cut, curl ends the transfer
} catch (const std::bad_alloc&) {
  static_cast<TransferState*>(user)->out_of_memory = true;
  return 0;  // curl ends the transfer
} catch (...) {
  // exchange rethrows this once curl has returned.
  static_cast<TransferState*>(user)->callback_failure = std::current_exception();
  return 0;
}

// Copies the next stretch of the upload; returning 0 tells curl that the content has ended.
size_t read_upload(char* buffer, size_t size, size_t count, void* user) noexcept {
  auto& source = *static_cast<UploadSource*>(user);
  const size_t length = std::min(size * count, source.content->size() - source.offset);
  std::memcpy(buffer, source.content->data() + source.offset, length);
  source.offset += length;
  return length;
}

int seek_upload(void* user, curl_off_t offset, int origin) noexcept {
  auto& source = *static_cast<UploadSource*>(user);
  // An offset equal to the size is accepted, and the next read then returns 0; a larger one would
  // make the subtraction in read_upload wrap.
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > source.content->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  source.offset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Runs when the connection is up but before the request goes out, so a refused peer never receives
// the request.
int on_connected(void* user, char* conn_primary_ip, char*, int, int) {
  auto& transfer = *static_cast<TransferState*>(user);
  if (transfer.peer_rule) {
    const std::string_view peer = conn_primary_ip ? conn_primary_ip : "";
    if (!is_allowed_peer(peer, *transfer.peer_rule)) {
      try {
        transfer.refused_peer = std::string(peer);
      } catch (...) {
        // With no memory for the address, exchange sees the shortage instead of a refused peer.
        transfer.refused_peer.reset();
        transfer.out_of_memory = true;
      }
      return CURL_PREREQFUNC_ABORT;
    }
  }
  transfer.connected = true;
  // The idle limits in wait_for_transfer count from here, so time spent connecting is not charged
  // to them.
  transfer.last_activity = TransferClock::now();
  return CURL_PREREQFUNC_OK;
}

}  // namespace marrowfen::http::detail
