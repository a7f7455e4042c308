#pragma once
// The failures of the HTTP facility: how a finished or abandoned transfer turns
// into a RequestFailure of the right kind, and the standard reason phrases.

#include <curl/curl.h>

#include <cstddef>
#include <string>

#include "platform/http/http.h"
#include "platform/text/display.h"

namespace marrowfen::http::detail {

[[noreturn]] void fail(FailureKind kind, const std::string& description);

// A URL as failure descriptions name it: descriptions reach log lines, message
// boxes and the job details sent to the service, so the user information and
// the query (a presigned link's signature) stay out.
inline std::string shown(const std::string& url) { return text::redact_url(url); }

// Seconds as written in failure descriptions, e.g. "0.5".
std::string seconds_text(double seconds);

// The reason phrase of a status code, e.g. "Not Found"; empty when unknown.
const char* standard_reason(int code);

// Why the wait loop gave a transfer up before curl finished it.
enum class Abort { None, Stop, NoConnection, SendStall, NoHead, BodyStall };

// Throws marrowfen::Stopped or the RequestFailure for a transfer of
// `target` ("METHOD url") that the wait loop gave up; returns for Abort::None.
void raise_for_abort(Abort abort, const std::string& target, const Timeout& timeout);

// Throws the RequestFailure for a transfer of `target` whose total time-out ran
// out during the phase that `phase` names: the kind of the wait it cut short.
[[noreturn]] void raise_for_deadline(Abort phase, const std::string& target, const Timeout& timeout);

// A byte count as failure descriptions give it, e.g. "256 MiB".
std::string size_text(std::size_t bytes);

// Throws the RequestFailure for a transfer that curl ended with `result`
// (not CURLE_OK). `detail` is curl's description; `head_complete` whether the
// final head of the answer had come; `out_of_memory` whether a callback could
// not store what came; `connect_code` the status of a proxy's answer to the
// tunnel's CONNECT (0 without one).
[[noreturn]] void raise_for_result(CURLcode result, const std::string& detail, const std::string& target,
                                   const Timeout& timeout, bool head_complete, bool out_of_memory,
                                   long connect_code = 0);

}  // namespace marrowfen::http::detail
