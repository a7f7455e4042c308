// Answer bodies as text and as JSON.

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/text/text.h"

namespace marrowfen::http {

namespace {

using text::ascii_lower;
using text::trim;

// Turns answer bodies into text or parsed JSON. The Content-Type value is split into a media type
// and a charset, from which decode_text() picks an encoding name; ICU then converts the bytes to
// UTF-16 and on to UTF-8. Response::text() takes that path each time, while Response::json()
// parses the stored bytes directly unless the header names a charset other than UTF-8. Each decode
// opens its own converter, so calls share no state.
struct ContentType {
  std::string media_type;              // lower case, e.g. "text/html"
  std::optional<std::string> charset;  // as given, quotes removed
};

// Splits at semicolons: the first piece is the media type, later pieces count only as name=value
// pairs. 'Text/HTML; Charset="UTF-8"' gives "text/html" and "UTF-8". When charset is repeated, the
// last one wins.
ContentType parse_content_type(std::string_view value) {
  ContentType result;
  std::size_t start = 0;
  bool first = true;
  // The <= lets an empty value still yield one empty piece; the loop ends once start is size() +
  // 1.
  while (start <= value.size()) {
    std::size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view piece = trim(value.substr(start, end - start));
    if (first) {
      result.media_type = ascii_lower(piece);
      first = false;
    } else if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      if (ascii_lower(trim(piece.substr(0, eq))) == "charset") {
        std::string_view charset = trim(piece.substr(eq + 1));
        // The length check keeps a lone quote from serving as both the opening and the closing
        // one.
        if (charset.size() >= 2 && (charset.front() == '"' || charset.front() == '\'') &&
            charset.back() == charset.front()) {
          charset = charset.substr(1, charset.size() - 2);
        }
        result.charset = std::string(trim(charset));
      }
    }
    start = end + 1;
  }
  return result;
}

// The encoding named by a byte-order mark, if any.
std::optional<std::string> encoding_from_bom(std::string_view bytes) {
  auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
  using namespace std::string_view_literals;
  // UTF-32 has to be tested before UTF-16, because FF FE 00 00 also begins with the UTF-16 mark FF
  // FE. The sv literals keep the zero bytes in the prefix.
  if (starts("\x00\x00\xFE\xFF"sv) || starts("\xFF\xFE\x00\x00"sv)) return "UTF-32";
  if (starts("\xEF\xBB\xBF"sv)) return "UTF-8";
  if (starts("\xFE\xFF"sv) || starts("\xFF\xFE"sv)) return "UTF-16";
  return std::nullopt;
}

// Every byte sequence that does not decode becomes one U+FFFD.
void substitute_replacement_character(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                                      UConverterCallbackReason reason, UErrorCode* error) {
  // ICU also calls this on reset, close and clone, when nothing may be written.
  if (reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR && reason != UCNV_UNASSIGNED) return;
  *error = U_ZERO_ERROR;
  const UChar replacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Null when ICU does not know the name or refuses the callback; decode_text() falls back on that.
Converter open_converter(const std::string& name) {
  UErrorCode error = U_ZERO_ERROR;
  Converter converter(ucnv_open(name.c_str(), &error));
  if (U_FAILURE(error)) return nullptr;
  error = U_ZERO_ERROR;
  ucnv_setToUCallBack(converter.get(), substitute_replacement_character, nullptr, nullptr, nullptr, &error);
  if (U_FAILURE(error)) return nullptr;
  return converter;
}

std::string decode_with(UConverter* converter, std::string_view bytes) {
  if (bytes.empty()) return {};
  // Each byte gives at most two UTF-16 units (a surrogate pair), plus room for
  // a replacement character at the end.
  std::vector<UChar> units(bytes.size() * 2 + 4);
  UErrorCode error = U_ZERO_ERROR;
  // ucnv_toUChars resets the converter first, so the second call below starts again from the first
  // byte. It also flushes, so a sequence cut off at the end reaches the callback too.
  int32_t length = ucnv_toUChars(converter, units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                                 static_cast<int32_t>(bytes.size()), &error);
  if (error == U_BUFFER_OVERFLOW_ERROR) {  // not expected; ICU said how much it needs
    units.resize(static_cast<size_t>(length) + 1);
    error = U_ZERO_ERROR;
    length = ucnv_toUChars(converter, units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                           static_cast<int32_t>(bytes.size()), &error);
  }
  if (U_FAILURE(error)) return {};
  // A UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair four for its two units: 10
  // units get 34 bytes here.
  std::string out(static_cast<std::size_t>(length) * 3 + 4, '\0');
  int32_t out_length = 0;
  error = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_length, units.data(), length, 0xFFFD,
                     nullptr, &error);
  if (U_FAILURE(error)) return {};
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

}  // namespace

// An explicit charset comes first, then the media type; a byte-order mark is looked at only when
// neither decides. So text/plain without a charset is read as ISO-8859-1 even if the body starts
// with a UTF-8 mark.
std::string decode_text(std::string_view body, std::string_view content_type) {
  const ContentType type = parse_content_type(content_type);
  std::string encoding;
  if (type.charset && !type.charset->empty()) {
    encoding = *type.charset;
  } else if (type.media_type.rfind("text/", 0) == 0) {
    encoding = "ISO-8859-1";
  } else if (type.media_type == "application/json") {
    encoding = "UTF-8";
  } else {
    encoding = encoding_from_bom(body).value_or("UTF-8");
  }
  Converter converter = open_converter(encoding);
  if (!converter) converter = open_converter("UTF-8");
  // Last resort when not even the UTF-8 converter opens: the bytes go back undecoded.
  if (!converter) return std::string(body);
  return decode_with(converter.get(), body);
}

std::string Response::text() const {
  const auto type = header("Content-Type");
  return decode_text(content, type.value_or(""));
}

// Unlike text(), this ignores the media type: text/plain without a charset is parsed as it came,
// not as ISO-8859-1.
Json Response::json() const {
  std::string_view body = content;
  // Declared out here because body may come to view it and is read after the block ends.
  std::string decoded;
  if (const auto type = header("Content-Type")) {
    const ContentType parsed = parse_content_type(*type);
    if (parsed.charset) {
      const std::string charset = ascii_lower(*parsed.charset);
      // For UTF-8 the decoding is skipped, so malformed bytes reach the parser instead of turning
      // into U+FFFD. With iso-8859-1, a byte E9 becomes C3 A9 before parsing.
      if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
        decoded = decode_text(content, *type);
        body = decoded;
      }
    }
  }
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  try {
    return json::loads(body);
  } catch (const ValueError& error) {
    // The whole answer is copied into the failure, so a catcher can still read its status and
    // body.
    throw RequestFailure(FailureKind::BodyNotJson,
                         "The answer from " + url + " is not valid JSON: " + error.what(), *this);
  }
}

}  // namespace marrowfen::http
