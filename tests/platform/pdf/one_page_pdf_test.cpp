// The hand-written one-page PDF: a file whose cross-reference table a reader
// can follow to every object, text in the encoding its fonts declare, and
// lines that keep inside the width they were wrapped to.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/pdf/one_page_pdf.h"

namespace marrowfen::pdf {
namespace {

// The byte offset that the line after `keyword` gives, in `pdf`.
std::size_t number_after(const std::string& pdf, const std::string& keyword) {
  const std::size_t at = pdf.rfind(keyword);
  EXPECT_NE(at, std::string::npos) << keyword;
  return std::strtoull(pdf.c_str() + at + keyword.size(), nullptr, 10);
}

OnePage sample_page() {
  OnePage page;
  page.width = 288;
  page.height = 432;
  page.title = "Label f\xC3\xBCr Dock \xE3\x83\xA9";  // "Label für Dock ラ"
  page.producer = "tests";
  page.frames.push_back({10, 10, 268, 412, 1.5});
  page.texts.push_back({20, 400, 24, Font::bold, "TEST (1) \\ done"});
  page.texts.push_back({20, 370, 12.25, Font::regular, "Quai \xC3\xA9t\xC3\xA9 \xE2\x82\xAC"});  // "Quai été €"
  return page;
}

TEST(OnePagePdf, ItsCrossReferencesLeadToEveryObject) {
  const std::string pdf = write_one_page(sample_page());
  ASSERT_EQ(pdf.rfind("%PDF-1.4\n", 0), 0u);
  EXPECT_EQ(pdf.substr(pdf.size() - 6), "%%EOF\n");

  const std::size_t xref = number_after(pdf, "startxref\n");
  ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0) << "startxref points elsewhere";
  ASSERT_EQ(pdf.compare(xref + 5, 4, "0 8\n"), 0);
  const std::size_t entries = xref + 9;
  EXPECT_EQ(pdf.compare(entries, 20, "0000000000 65535 f \n"), 0);
  for (int object = 1; object <= 7; ++object) {
    SCOPED_TRACE(object);
    const std::string entry = pdf.substr(entries + 20 * object, 20);
    ASSERT_EQ(entry.substr(10), " 00000 n \n") << entry;
    ASSERT_EQ(entry.find_first_not_of("0123456789"), 10u) << entry;
    const std::size_t offset = std::stoull(entry.substr(0, 10));
    const std::string head = std::to_string(object) + " 0 obj\n";
    EXPECT_EQ(pdf.compare(offset, head.size(), head), 0) << pdf.substr(offset, 20);
  }
  EXPECT_NE(pdf.find("trailer\n<< /Size 8 /Root 1 0 R /Info 7 0 R >>"), std::string::npos);

  // The stream's stated length is its length.
  const std::size_t length = number_after(pdf, "/Length ");
  const std::size_t begin = pdf.find("stream\n") + 7;
  EXPECT_EQ(pdf.compare(begin + length, 9, "endstream"), 0);
  EXPECT_NE(pdf.find("/MediaBox [0 0 288 432]"), std::string::npos);
}

TEST(OnePagePdf, TextIsWrittenInTheFontsEncodingAndEscaped) {
  const std::string pdf = write_one_page(sample_page());
  // Delimiters escaped; the other characters WinAnsi bytes, as octal escapes.
  EXPECT_NE(pdf.find("BT /F2 24 Tf 20 400 Td (TEST \\(1\\) \\\\ done) Tj ET"), std::string::npos) << pdf;
  EXPECT_NE(pdf.find("BT /F1 12.25 Tf 20 370 Td (Quai \\351t\\351 \\200) Tj ET"), std::string::npos) << pdf;
  EXPECT_NE(pdf.find("1.5 w 10 10 268 412 re S"), std::string::npos);
  EXPECT_NE(pdf.find("/BaseFont /Helvetica /Encoding /WinAnsiEncoding"), std::string::npos);
  EXPECT_NE(pdf.find("/BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding"), std::string::npos);
  // The title keeps every character: UTF-16BE with its byte order mark.
  EXPECT_NE(pdf.find("/Title <FEFF004C006100620065006C0020006600FC007200200044006F0063006B002030E9>"),
            std::string::npos)
      << pdf;
  // Nothing but the binary marker is outside printable ASCII.
  const std::string body = pdf.substr(15);
  for (char c : body) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << int(static_cast<unsigned char>(c));
  // The same page, the same bytes.
  EXPECT_EQ(write_one_page(sample_page()), pdf);
}

TEST(OnePagePdf, CharactersOutsideWinAnsiBecomeQuestionMarks) {
  const struct {
    const char* name;
    std::string utf8;
    std::string expected;
  } cases[] = {
      {"ascii", "Dock 7", "Dock 7"},
      {"latin_1", "\xC3\xA9\xC3\xBF\xC2\xA0", "\xE9\xFF\xA0"},
      {"typographic", "\xE2\x82\xAC\xE2\x80\x94\xE2\x80\x9C\xE2\x84\xA2\xC5\x92", "\x80\x97\x93\x99\x8C"},
      {"outside", "\xE3\x83\xA9\xF0\x9F\x96\xA8", "??"},
      {"control_characters", "a\tb\x7F\xC2\x85", "a?b??"},
      {"malformed", "\xFF\xC3(\xE2\x82", "??" "(??"},
      {"overlong_and_surrogate", "\xC0\xAF\xED\xA0\x80", "?????"},
  };
  for (const auto& c : cases) EXPECT_EQ(win_ansi(c.utf8), c.expected) << c.name;
}

TEST(OnePagePdf, WrappedLinesKeepInsideTheirWidthAndKeepEveryWord) {
  const std::string text = "Etiquettes du quai nord, imprimante numero sept, "
                           "AVERYLONGNAMEWITHOUTANYBLANKATALLTHATMUSTBEBROKEN end";
  for (double width : {60.0, 120.0, 300.0}) {
    SCOPED_TRACE(width);
    const auto lines = wrap(text, Font::bold, 14, width);
    ASSERT_FALSE(lines.empty());
    std::string joined;
    for (const std::string& line : lines) {
      EXPECT_LE(width_bound(line, Font::bold, 14), width) << line;
      EXPECT_FALSE(line.empty());
      joined += line;
    }
    std::string letters;
    for (char c : text) {
      if (c != ' ') letters += c;
    }
    std::string kept;
    for (char c : joined) {
      if (c != ' ') kept += c;
    }
    EXPECT_EQ(kept, letters);
  }
  EXPECT_EQ(wrap("one two", Font::regular, 10, 1000), std::vector<std::string>{"one two"});
  EXPECT_TRUE(wrap("   ", Font::regular, 10, 100).empty());
}

}  // namespace
}  // namespace marrowfen::pdf
