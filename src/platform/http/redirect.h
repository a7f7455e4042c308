#pragma once
// Following a redirect: which answers are redirects, and how the next hop's
// method, body and headers follow from the answer (see HttpSession::request).

#include "platform/http/transfer.h"

namespace marrowfen::http::detail {

// 301, 302, 303, 307 and 308; an answer among them redirects when it has a Location.
bool is_redirect_status(int code);
// Whether the facility follows this answer to another URL: its body is no part
// of the request's answer.
bool is_followed_redirect(const Response& response);

// Turns `outgoing` into the hop to `next` after an answer with status `code`:
// the method may become GET, the body may be dropped, and Authorization goes
// along only as should_keep_authorization() allows. Throws a RequestFailure
// (OtherRequestFailure) for a redirect from https to http, and for a 307 or
// 308 that would send a body to another origin.
void follow_redirect(Outgoing& outgoing, int code, ParsedUrl next);

}  // namespace marrowfen::http::detail
