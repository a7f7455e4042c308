// Request datagrams and answer reading, without sockets.

#include "discovery/discovery_protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace marrowfen::discovery {
namespace {

TEST(DiscoveryRequest, DatagramsAreExactAsciiText) {
  EXPECT_EQ(build_request(50123),
            R"({"type": "marrowfen_printer_discovery_request_v1", "service": "marrowfen_printer", "response_port": 50123})");
  EXPECT_EQ(build_legacy_request(7),
            R"({"type": "vesk_printer_discovery_request_v1", "service": "vesk_printer", "response_port": 7})");
}

struct AnswerCase {
  const char* label;
  std::string datagram;
  // Nothing: the datagram is dropped.
  std::optional<std::string> endpoint;
  std::vector<AnswerEntry> entries = {};
  std::string host = "";
};

std::ostream& operator<<(std::ostream& out, const AnswerCase& c) { return out << c.label; }

class ParseAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ParseAnswer, FollowsTheAnswerRules) {
  const AnswerCase& c = GetParam();
  std::optional<ParsedAnswer> parsed = parse_answer(c.datagram, "10.0.0.7");
  if (!c.endpoint) {
    EXPECT_FALSE(parsed.has_value());
    return;
  }
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->endpoint, *c.endpoint);
  EXPECT_EQ(parsed->host, c.host);
  EXPECT_EQ(parsed->entries, c.entries);
}

#define R_ "\"type\": \"marrowfen_printer_discovery_response_v1\""
#define LEGACY_ "\"type\": \"vesk_printer_discovery_response_v1\""

std::string nested(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseAnswer,
    ::testing::Values(
        AnswerCase{"legacy flat answer with a name only", "{" LEGACY_ ", \"printer_name\": \"Dock\"}",
                   "http://10.0.0.7:8100", {{"Dock", ""}}},
        AnswerCase{"printers array at https endpoint",
                   "{" R_ ", \"ip\": \"192.168.1.9\", \"port\": 9443, \"scheme\": \"https\", \"hostname\": \"box\","
                   " \"printer_name\": \"Main\", \"default_page_size\": \"A5\", \"printers\": ["
                   "{\"printer_name\": \"Left\", \"default_page_size\": \"A4\"}, {\"default_page_size\": \"Letter\"}]}",
                   "https://192.168.1.9:9443", {{"Left", "A4"}, {"Main", "Letter"}}, "box"},
        AnswerCase{"unnamed entry without the answer's name", "{" R_ ", \"printers\": [{}, {\"printer_name\": \"\"}]}",
                   "http://10.0.0.7:8100", {{"Marrowfen Printer", ""}, {"Marrowfen Printer", ""}}},
        AnswerCase{"entries that are not objects are skipped",
                   "{" R_ ", \"printers\": [1, \"x\", null, [], {\"printer_name\": \"Only\"}]}",
                   "http://10.0.0.7:8100", {{"Only", ""}}},
        AnswerCase{"empty printers array adds nothing", "{" R_ ", \"printer_name\": \"P\", \"printers\": []}",
                   "http://10.0.0.7:8100", {}},
        AnswerCase{"printers object is ignored", "{" R_ ", \"printer_name\": \"Own\", \"printers\": {\"printer_name\": \"In\"}}",
                   "http://10.0.0.7:8100", {{"Own", ""}}},
        AnswerCase{"flat answer keeps its page size and host",
                   "{" R_ ", \"printer_name\": \"P\", \"default_page_size\": \"4x6\", \"hostname\": \"h\"}",
                   "http://10.0.0.7:8100", {{"P", "4x6"}}, "h"},
        AnswerCase{"empty ip, scheme and hostname fall back",
                   "{" R_ ", \"ip\": \"\", \"scheme\": null, \"hostname\": false, \"printer_name\": 0}",
                   "http://10.0.0.7:8100", {{"Marrowfen Printer", ""}}},
        AnswerCase{"ip and scheme are taken unchecked", "{" R_ ", \"ip\": \"not an ip\", \"scheme\": \"gopher\"}",
                   "gopher://not an ip:8100", {{"Marrowfen Printer", ""}}},
        AnswerCase{"non-text members are read as text", "{" R_ ", \"printer_name\": 42, \"hostname\": true}",
                   "http://10.0.0.7:8100", {{"42", ""}}, "true"},
        AnswerCase{"non-ASCII name", "{" R_ ", \"printer_name\": \"\\u00c9mile \xe2\x9c\x93\"}", "http://10.0.0.7:8100",
                   {{"\xc3\x89mile \xe2\x9c\x93", ""}}},
        AnswerCase{"moderate nesting in an ignored member", "{" R_ ", \"extra\": " + nested(500, "1") + "}",
                   "http://10.0.0.7:8100", {{"Marrowfen Printer", ""}}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

INSTANTIATE_TEST_SUITE_P(
    Ports, ParseAnswer,
    ::testing::Values(AnswerCase{"missing", "{" R_ "}", "http://10.0.0.7:8100", {{"Marrowfen Printer", ""}}},
                      AnswerCase{"zero", "{" R_ ", \"port\": 0}", "http://10.0.0.7:8100", {{"Marrowfen Printer", ""}}},
                      AnswerCase{"zero float", "{" R_ ", \"port\": -0.0}", "http://10.0.0.7:8100", {{"Marrowfen Printer", ""}}},
                      AnswerCase{"null", "{" R_ ", \"port\": null}", "http://10.0.0.7:8100", {{"Marrowfen Printer", ""}}},
                      AnswerCase{"false", "{" R_ ", \"port\": false}", "http://10.0.0.7:8100", {{"Marrowfen Printer", ""}}},
                      AnswerCase{"empty text", "{" R_ ", \"port\": \"\"}", "http://10.0.0.7:8100", {{"Marrowfen Printer", ""}}},
                      AnswerCase{"empty array", "{" R_ ", \"port\": []}", "http://10.0.0.7:8100", {{"Marrowfen Printer", ""}}},
                      AnswerCase{"empty object", "{" R_ ", \"port\": {}}", "http://10.0.0.7:8100", {{"Marrowfen Printer", ""}}},
                      AnswerCase{"integer", "{" R_ ", \"port\": 9100}", "http://10.0.0.7:9100", {{"Marrowfen Printer", ""}}},
                      AnswerCase{"negative integer", "{" R_ ", \"port\": -5}", "http://10.0.0.7:-5", {{"Marrowfen Printer", ""}}},
                      AnswerCase{"true", "{" R_ ", \"port\": true}", "http://10.0.0.7:1", {{"Marrowfen Printer", ""}}},
                      AnswerCase{"float truncated", "{" R_ ", \"port\": 8100.9}", "http://10.0.0.7:8100", {{"Marrowfen Printer", ""}}},
                      AnswerCase{"negative float truncated toward zero", "{" R_ ", \"port\": -7.9}", "http://10.0.0.7:-7",
                                 {{"Marrowfen Printer", ""}}},
                      AnswerCase{"exponent", "{" R_ ", \"port\": 9.1e3}", "http://10.0.0.7:9100", {{"Marrowfen Printer", ""}}},
                      AnswerCase{"decimal text", "{" R_ ", \"port\": \"9100\"}", "http://10.0.0.7:9100", {{"Marrowfen Printer", ""}}},
                      AnswerCase{"signed text with blanks", "{" R_ ", \"port\": \" \\t+0631\\n \"}", "http://10.0.0.7:631",
                                 {{"Marrowfen Printer", ""}}},
                      AnswerCase{"negative text", "{" R_ ", \"port\": \"-12\"}", "http://10.0.0.7:-12", {{"Marrowfen Printer", ""}}},
                      AnswerCase{"text zero is a value", "{" R_ ", \"port\": \"0\"}", "http://10.0.0.7:0", {{"Marrowfen Printer", ""}}},
                      AnswerCase{"letters", "{" R_ ", \"port\": \"ipp\"}", std::nullopt},
                      AnswerCase{"blank text", "{" R_ ", \"port\": \"  \"}", std::nullopt},
                      AnswerCase{"sign only", "{" R_ ", \"port\": \"-\"}", std::nullopt},
                      AnswerCase{"decimal point in text", "{" R_ ", \"port\": \"91.5\"}", std::nullopt},
                      AnswerCase{"inner blank", "{" R_ ", \"port\": \"91 00\"}", std::nullopt},
                      AnswerCase{"array", "{" R_ ", \"port\": [9100]}", std::nullopt},
                      AnswerCase{"object", "{" R_ ", \"port\": {\"n\": 1}}", std::nullopt},
                      AnswerCase{"float beyond 64 bits", "{" R_ ", \"port\": 1e300}", std::nullopt},
                      AnswerCase{"integer beyond 64 bits", "{" R_ ", \"port\": 18446744073709551615}", std::nullopt},
                      AnswerCase{"text beyond 64 bits", "{" R_ ", \"port\": \"99999999999999999999\"}", std::nullopt}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

INSTANTIATE_TEST_SUITE_P(
    Dropped, ParseAnswer,
    ::testing::Values(
        AnswerCase{"request type", R"({"type": "marrowfen_printer_discovery_request_v1", "response_port": 1})", std::nullopt},
        AnswerCase{"other type", R"({"type": "marrowfen_printer_discovery_response_v2"})", std::nullopt},
        AnswerCase{"type with other case", R"({"type": "Marrowfen_printer_discovery_response_v1"})", std::nullopt},
        AnswerCase{"type as array", R"({"type": ["marrowfen_printer_discovery_response_v1"]})", std::nullopt},
        AnswerCase{"no type", R"({"printer_name": "P"})", std::nullopt},
        AnswerCase{"JSON array", "[{" R_ "}]", std::nullopt},
        AnswerCase{"JSON text", "\"marrowfen_printer_discovery_response_v1\"", std::nullopt},
        AnswerCase{"byte-order mark", "\xef\xbb\xbf{" R_ "}", std::nullopt},
        AnswerCase{"not UTF-8", "{" R_ ", \"printer_name\": \"\xff\xfe\"}", std::nullopt},
        AnswerCase{"not JSON", "hello", std::nullopt},
        AnswerCase{"empty datagram", "", std::nullopt},
        AnswerCase{"trailing garbage", "{" R_ "} x", std::nullopt},
        AnswerCase{"cut short", "{" R_ ", \"printers\": [", std::nullopt},
        AnswerCase{"deeply nested member", "{" R_ ", \"printer_name\": " + nested(30000, "1") + "}", std::nullopt},
        AnswerCase{"deeply nested unclosed", nested(65000, ""), std::nullopt}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Read whole; the printers beyond the bound of one answer are counted, not kept.
TEST(ParseAnswerLimits, LargestDatagramOfEntriesIsRead) {
  std::string datagram = "{" R_ ", \"printers\": [{}";
  while (datagram.size() < 65530) datagram += ",{}";
  datagram += "]}";
  std::optional<ParsedAnswer> parsed = parse_answer(datagram, "10.0.0.7");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->entries.size(), MAX_ANSWER_PRINTERS);
  EXPECT_GT(parsed->entries.size() + parsed->dropped, 20000u);
}

}  // namespace
}  // namespace marrowfen::discovery
