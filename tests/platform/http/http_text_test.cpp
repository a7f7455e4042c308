// Form encoding of query values and decoding of answer bodies to text.

#include <gtest/gtest.h>

#include "platform/http/http.h"

namespace marrowfen::http {
namespace {

TEST(FormEncode, KeepsOnlyUnreservedCharacters) {
  // A space turns into "+" and a real "+" into "%2B", so the two stay distinct. Escaping works on
  // bytes, not characters: "ü" is C3 BC in UTF-8 and gives "%C3%BC". The explicit length 2 keeps
  // the NUL in the last value.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"1-3, 5", "1-3%2C+5"},
      {"a+b&c=d/e?f#g%h", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25h"},
      {"Büro ☃", "B%C3%BCro+%E2%98%83"},
      {std::string("\0\n", 2), "%00%0A"},
  };
  for (const auto& [value, encoded] : cases) EXPECT_EQ(form_encode(value), encoded) << value;
}

TEST(DecodeText, CharsetComesFromContentTypeOrTheMediaType) {
  // Invalid input is replaced per broken sequence: FF and FE give one U+FFFD apiece, while the
  // cut-off pair E2 82 gives a single one. In "caf\xe9!" the E9 announces a longer sequence that
  // "!" cannot continue, so E9 is replaced and "!" survives.
  const struct {
    const char* name;
    std::string body;
    std::string content_type;
    std::string text;
  } cases[] = {
      {"named charset", "caf\xe9", "text/plain; charset=iso-8859-1", "café"},
      {"quoted charset, odd case", "caf\xc3\xa9", "Text/HTML; Charset=\"UTF-8\"", "café"},
      {"other parameters first", "\x80", "text/plain; format=flowed; charset=windows-1252", "€"},
      {"text without charset is ISO-8859-1", "caf\xc3\xa9", "text/plain", "cafÃ©"},
      {"json without charset is UTF-8", "{\"a\": \"caf\xc3\xa9\"}", "application/json", "{\"a\": \"café\"}"},
      {"unknown charset reads as UTF-8", "caf\xc3\xa9", "text/plain; charset=no-such-thing", "café"},
      {"bad UTF-8 bytes become U+FFFD", "ok \xff\xfe end \xe2\x82", "application/json", "ok \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD"},
      {"guess: UTF-8", "caf\xc3\xa9", "application/octet-stream", "café"},
      {"guess: no Content-Type", "caf\xc3\xa9", "", "café"},
      {"guess: UTF-16 by its byte-order mark", std::string("\xff\xfe" "h\0i\0", 6), "application/octet-stream", "hi"},
      {"guess fails: read as UTF-8", "caf\xe9!", "application/octet-stream", "caf\xEF\xBF\xBD!"},
      {"empty body", "", "text/plain", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_text(c.body, c.content_type), c.text) << c.name;
  }
}

TEST(ResponseText, UsesTheAnswersContentType) {
  Response response;
  response.headers["content-type"] = "text/plain";
  // E9 is "é" in ISO-8859-1, the default for text without a charset. Alone it is invalid UTF-8, so
  // decoding as UTF-8 could not give this result.
  response.content = "\xe9t\xe9";
  EXPECT_EQ(response.text(), "été");
}

}  // namespace
}  // namespace marrowfen::http
