#pragma once
// Making text from outside safe to show: in a terminal, in a log file, in the
// activity pane, and in a failure description that travels to the service.

#include <string>
#include <string_view>

namespace marrowfen::text {

// The text with every character that could rewrite a terminal or forge a line
// written out as an escape instead: the C0 controls (line ends, tab and ESC
// among them) as \n, \r, \t or \xNN, DEL as \x7f, the C1 controls, the line
// and paragraph separators (U+2028, U+2029) and the bidirectional embedding,
// override and isolate controls as \uNNNN, and bytes that are not UTF-8 as
// \xNN. Every other character, ordinary Unicode included, stays as it is.
std::string escape_control_characters(std::string_view text);

// One URL without its secrets: the user information (everything of the
// authority up to its last '@'), the query and the fragment are left out;
// scheme, host, port and path stay, e.g. "https://user:secret@host:8443/a?sig=x#f"
// -> "https://host:8443/a". A reference without "scheme://" loses its query
// and fragment: "/file?sig=x" -> "/file".
std::string redact_url(std::string_view url);

// Every URL in free text ("scheme://" up to the next blank, quote, angle
// bracket or the end), redacted as by redact_url; the rest stays as it is.
std::string redact_urls(std::string_view text);

}  // namespace marrowfen::text
