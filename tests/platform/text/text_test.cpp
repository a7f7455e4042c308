#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace marrowfen::text {
namespace {

TEST(Text, AsciiCaseLeavesOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("HTTPS://PRINTIT.EXAMPLE"), "https://printit.example");
  EXPECT_EQ(ascii_upper("post"), "POST");
  EXPECT_EQ(ascii_lower("\xC4\xB0I\xC3\x84"), "\xC4\xB0i\xC3\x84");  // İIÄ: only the ASCII 'I' changes
}

TEST(Text, SchemeNames) {
  for (const char* name : {"http", "HTTPS", "svn+ssh", "a.b-c", "x1"}) EXPECT_TRUE(is_scheme_name(name)) << name;
  for (const char* name : {"", "1http", "+a", "ht tp", "h_t", "\xC3\xA9"}) EXPECT_FALSE(is_scheme_name(name)) << name;
}

TEST(Text, TrimAndTrailingSlashes) {
  EXPECT_EQ(trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim(" \r\n"), "");
  EXPECT_EQ(strip_trailing_slashes("https://host///"), "https://host");
  EXPECT_EQ(strip_trailing_slashes("https://host/a"), "https://host/a");
  EXPECT_EQ(strip_trailing_slashes("//"), "");
}

TEST(Text, SignedDecimal) {
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"42", "42"},
      {" \t+0042\n", "42"},
      {"-7", "-7"},
      {"-0", "0"},
      {"000", "0"},
      {"\f\v-123456789012345678901234567890 ", "-123456789012345678901234567890"},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+", std::nullopt},
      {"- 5", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // an Arabic-Indic digit three
  };
  for (const auto& c : cases) EXPECT_EQ(signed_decimal(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Text, FirstCharactersNeverSplitsOne) {
  EXPECT_EQ(first_characters("abc", 2), "ab");
  EXPECT_EQ(first_characters("abc", 5), "abc");
  EXPECT_EQ(first_characters("\xC3\xA9t\xC3\xA9", 1), "\xC3\xA9");    // été
  EXPECT_EQ(first_characters("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");  // an emoji, then x
  EXPECT_EQ(first_characters("abc", 0), "");
}

TEST(Text, UnicodeLower) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"ABC-Def 12", "abc-def 12"},
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},            // ÄÖÜ
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},            // ΣΑΣ -> σας (final sigma)
      {"\xC4\xB0", "i\xCC\x87"},                                            // İ -> i + combining dot, no Turkish rule
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                            // Deseret beyond U+FFFF
      {"\xE1\xBA\x9E STRASSE \xC3\x9F", "\xC3\x9F strasse \xC3\x9F"},        // capital sharp s -> sharp s
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(Text, ValidUtf8) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", true},
      {"\xC0\x80", false},              // overlong NUL
      {"\xE0\x80\xAF", false},          // overlong
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // beyond U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x82", false},              // cut short
      {"\x80", false},                  // stray continuation
      {"\xC3\x28", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace marrowfen::text
