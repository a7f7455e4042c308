#include "platform/text/display.h"

#include <gtest/gtest.h>

#include <string>

namespace marrowfen::text {
namespace {

TEST(EscapeControlCharacters, WritesOutWhatCouldForgeALineOrRewriteTheTerminal) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Front desk", "Front desk"},
      {"Bay 4\nINFO Forged line", "Bay 4\\nINFO Forged line"},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "31m", "csi\\u009b31m"},                       // U+009B, the C1 CSI
      {"line\xe2\x80\xa8sep", "line\\u2028sep"},                    // U+2028
      {"rtl\xe2\x80\xae" "gnp.exe", "rtl\\u202egnp.exe"},          // U+202E
      {"Drucker M\xc3\xbcnchen \xe6\x89\x93\xe5\x8d\xb0 \xf0\x9f\x96\xa8",
       "Drucker M\xc3\xbcnchen \xe6\x89\x93\xe5\x8d\xb0 \xf0\x9f\x96\xa8"},  // ordinary Unicode stays
      {"C:\\Users\\label.pdf", "C:\\Users\\label.pdf"},
      {"bad \xff\xc3 end", "bad \\xff\\xc3 end"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_characters(c.in), c.out) << c.in;
}

TEST(RedactUrl, KeepsSchemeHostPortAndPathOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:secret@print.example:8443/api/v1/jobs?sig=abc&x=1#frag", "https://print.example:8443/api/v1/jobs"},
      {"https://print.example/files/label.pdf?X-Amz-Signature=abc", "https://print.example/files/label.pdf"},
      {"http://user@10.0.0.7:8100", "http://10.0.0.7:8100"},
      {"https://a@b:c@host/p", "https://host/p"},
      {"https://host?token=1", "https://host"},
      {"https://host#access_token=1", "https://host"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"https://host/a@b", "https://host/a@b"},
      {"/files/label.pdf?sig=abc#x", "/files/label.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

TEST(RedactUrls, RedactsEveryUrlInFreeText) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"404 Client Error: Not Found for url: https://s3.example/b/label.pdf?X-Amz-Signature=abc",
       "404 Client Error: Not Found for url: https://s3.example/b/label.pdf"},
      {"Invalid URL 'https://u:p@host/x?y=1': bad", "Invalid URL 'https://host/x': bad"},
      {"Alpha (http://10.0.0.5:8100), Beta (http://k@10.0.0.6:8100)",
       "Alpha (http://10.0.0.5:8100), Beta (http://10.0.0.6:8100)"},
      {"at https://user:pw@host:1/p and https://h2/?q", "at https://host:1/p and https://h2/"},
      {"odd ://host?x and 9://h?y", "odd ://host?x and 9://h?y"},
      {"plain text, no address", "plain text, no address"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_urls(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace marrowfen::text
