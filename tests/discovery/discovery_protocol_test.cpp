// Request datagrams and answer reading, without sockets.

#include "discovery/discovery_protocol.h"

#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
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
        AnswerCase{"names and other addresses are taken as they come",
                   "{" R_ ", \"ip\": \"desk-printer.lan\", \"scheme\": \"HTTPS\"}",
                   "HTTPS://desk-printer.lan:8100", {{"Marrowfen Printer", ""}}},
        AnswerCase{"another scheme", "{" R_ ", \"ip\": \"10.0.0.8\", \"scheme\": \"gopher\"}", std::nullopt},
        AnswerCase{"the agent's own loopback", "{" R_ ", \"ip\": \"127.0.0.1\", \"port\": 631}", std::nullopt},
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

// Which endpoints an answer from a source may name. A host of the network may
// name any ordinary address or name (a print server announcing another box),
// but not the agent's own computer or an address no printer has, unless the
// answer came from that very address.
struct EndpointCase {
  const char* scheme;
  const char* ip;
  const char* source;
  bool accepted;
};

std::ostream& operator<<(std::ostream& out, const EndpointCase& c) {
  return out << c.scheme << "://" << c.ip << " from " << c.source;
}

class EndpointRules : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointRules, KeepTheAgentsOwnComputerOutOfReach) {
  const EndpointCase& c = GetParam();
  EXPECT_EQ(is_acceptable_endpoint(c.scheme, c.ip, c.source), c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointRules,
    ::testing::Values(
        // Ordinary printers, as today.
        EndpointCase{"http", "10.0.0.7", "10.0.0.7", true}, EndpointCase{"https", "192.168.1.9", "10.0.0.7", true},
        EndpointCase{"Http", "printer.example.lan", "10.0.0.7", true},
        EndpointCase{"http", "[2001:db8::5]", "10.0.0.7", true}, EndpointCase{"http", "128.0.0.1", "10.0.0.7", true},
        EndpointCase{"http", "169.253.0.1", "10.0.0.7", true}, EndpointCase{"http", "223.255.255.255", "10.0.0.7", true},
        EndpointCase{"http", "localhost-printer", "10.0.0.7", true},
        // Only http and https.
        EndpointCase{"ftp", "10.0.0.7", "10.0.0.7", false}, EndpointCase{"file", "10.0.0.7", "10.0.0.7", false},
        EndpointCase{"", "10.0.0.7", "10.0.0.7", false}, EndpointCase{"https ", "10.0.0.7", "10.0.0.7", false},
        // Loopback in every spelling the resolver reads.
        EndpointCase{"http", "127.0.0.1", "10.0.0.7", false}, EndpointCase{"http", "127.8.9.10", "10.0.0.7", false},
        EndpointCase{"http", "127.1", "10.0.0.7", false}, EndpointCase{"http", "2130706433", "10.0.0.7", false},
        EndpointCase{"http", "0x7f.0.0.1", "10.0.0.7", false}, EndpointCase{"http", "0177.0.0.1", "10.0.0.7", false},
        EndpointCase{"http", "127.0.0.1.", "10.0.0.7", false}, EndpointCase{"http", "localhost", "10.0.0.7", false},
        EndpointCase{"http", "LocalHost.", "10.0.0.7", false}, EndpointCase{"http", "api.localhost", "10.0.0.7", false},
        EndpointCase{"http", "ip6-localhost", "10.0.0.7", false}, EndpointCase{"http", "[::1]", "10.0.0.7", false},
        EndpointCase{"http", "[0:0:0:0:0:0:0:1]", "10.0.0.7", false},
        EndpointCase{"http", "[::ffff:127.0.0.1]", "10.0.0.7", false},
        EndpointCase{"http", "[::ffff:7f00:1]", "10.0.0.7", false}, EndpointCase{"http", "::1", "10.0.0.7", false},
        // Unspecified, link-local and multicast.
        EndpointCase{"http", "0.0.0.0", "10.0.0.7", false}, EndpointCase{"http", "0", "10.0.0.7", false},
        EndpointCase{"http", "[::]", "10.0.0.7", false}, EndpointCase{"http", "169.254.169.254", "10.0.0.7", false},
        EndpointCase{"http", "[fe80::1%25eth0]", "10.0.0.7", false},
        EndpointCase{"http", "224.0.0.251", "10.0.0.7", false}, EndpointCase{"http", "239.1.2.3", "10.0.0.7", false},
        EndpointCase{"http", "[ff02::1]", "10.0.0.7", false},
        // Each taken from that same address.
        EndpointCase{"http", "127.0.0.1", "127.0.0.1", true}, EndpointCase{"http", "127.1", "127.0.0.1", true},
        EndpointCase{"http", "localhost", "127.0.0.1", true}, EndpointCase{"http", "localhost", "127.0.0.2", false},
        EndpointCase{"http", "127.0.0.1", "127.0.0.2", false},
        EndpointCase{"http", "169.254.3.4", "169.254.3.4", true},
        EndpointCase{"http", "169.254.3.4", "169.254.3.5", false},
        // Text that would make another host the endpoint's.
        EndpointCase{"http", "printer@127.0.0.1", "10.0.0.7", false},
        EndpointCase{"http", "10.0.0.8@10.0.0.9", "10.0.0.7", false},
        EndpointCase{"http", "127.0.0.1/x?", "10.0.0.7", false}, EndpointCase{"http", "10.0.0.8#", "10.0.0.7", false},
        EndpointCase{"http", "%31%32%37.0.0.1", "10.0.0.7", false},
        EndpointCase{"http", "10.0.0.8 127.0.0.1", "10.0.0.7", false},
        EndpointCase{"http", "10.0.0.8\\@127.0.0.1", "10.0.0.7", false},
        EndpointCase{"http", "127.0.0.1:22", "10.0.0.7", false}, EndpointCase{"http", "box:22", "10.0.0.7", false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Texts are counted in characters, each against its own bound; a text the
// whole answer shares drops every entry.
TEST(ParseAnswerLimits, EachTextHasABoundThatFitsRealPrinters) {
  auto repeat = [](const std::string& unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
  };
  const std::string umlaut = "\xc3\xbc";
  Json entries = Json::array({Json{{"printer_name", repeat(umlaut, MAX_NAME_LENGTH)}},
                              Json{{"printer_name", repeat("n", MAX_NAME_LENGTH + 1)}},
                              Json{{"printer_name", "Page"}, {"default_page_size", repeat(umlaut, MAX_PAGE_SIZE_LENGTH)}},
                              Json{{"printer_name", "Big page"}, {"default_page_size", repeat("x", MAX_PAGE_SIZE_LENGTH + 1)}}});
  Json answer{{"type", RESPONSE_TYPE},
              {"ip", repeat("a", MAX_ADDRESS_LENGTH)},
              {"hostname", repeat(umlaut, MAX_HOST_LENGTH)},
              {"printers", entries}};
  std::optional<ParsedAnswer> parsed = parse_answer(json::dumps(answer), "10.0.0.7");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->entries.size(), 2u);
  EXPECT_EQ(parsed->entries[0].name, repeat(umlaut, MAX_NAME_LENGTH));
  EXPECT_EQ(parsed->entries[1].name, "Page");
  EXPECT_EQ(parsed->dropped, 2u);
  EXPECT_EQ(parsed->source_address, "10.0.0.7");

  for (const char* member : {"ip", "hostname"}) {
    Json longer = answer;
    longer[member] = repeat("a", MAX_HOST_LENGTH + 1);
    parsed = parse_answer(json::dumps(longer), "10.0.0.7");
    ASSERT_TRUE(parsed.has_value()) << member;
    EXPECT_TRUE(parsed->entries.empty()) << member;
    EXPECT_EQ(parsed->dropped, 4u) << member;
  }
}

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
