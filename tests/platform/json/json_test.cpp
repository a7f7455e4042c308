#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace marrowfen::json {
namespace {

struct DumpCase {
  const char* label;
  Json value;
  std::string expected;
};

TEST(JsonDumps, OneLineAsciiForm) {
  const DumpCase cases[] = {
      {"members in insertion order", Json{{"type", "x"}, {"response_port", 5}, {"a", true}},
       R"({"type": "x", "response_port": 5, "a": true})"},
      {"nested and empty", Json{{"list", Json::array({1, Json::array(), Json::object(), nullptr})}},
       R"({"list": [1, [], {}, null]})"},
      {"floats", Json::array({1.5, 1.0, -0.25}), "[1.5, 1.0, -0.25]"},
      {"latin", Json("Café"), R"("Caf\u00e9")"},
      {"lower-case hex", Json("\xE2\x82\xAC\xEF\xBF\xBF"), R"("\u20ac\uffff")"},
      {"beyond U+FFFF as a surrogate pair", Json("\xF0\x9F\x98\x80"), R"("\ud83d\ude00")"},
      {"controls and delete", Json("a\"b\\c\n\t\r\b\f\x01\x7f/"), R"("a\"b\\c\n\t\r\b\f\u0001\u007f/")"},
      {"non-ASCII key", Json{{"K\xC3\xB6ln", 1}}, R"({"K\u00f6ln": 1})"},
      {"invalid UTF-8 is replaced", Json("a\xFF"), R"("a\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(dumps(c.value), c.expected) << c.label;
}

TEST(JsonDumps, IndentedFileForm) {
  Json config{{"server_url", "https://x.example"},
              {"agent_id", "a-1"},
              {"warehouse_name", "M\xC3\xBClheim"},
              {"empty", Json::object()},
              {"nested", Json{{"list", Json::array({1, "two"})}}}};
  EXPECT_EQ(dumps_indented(config, "\r\n"),
            "{\r\n"
            "  \"server_url\": \"https://x.example\",\r\n"
            "  \"agent_id\": \"a-1\",\r\n"
            "  \"warehouse_name\": \"M\\u00fclheim\",\r\n"
            "  \"empty\": {},\r\n"
            "  \"nested\": {\r\n"
            "    \"list\": [\r\n"
            "      1,\r\n"
            "      \"two\"\r\n"
            "    ]\r\n"
            "  }\r\n"
            "}");
  EXPECT_EQ(dumps_indented(Json::object()), "{}");
  EXPECT_EQ(dumps_indented(Json{{"a", 1}}), "{\n  \"a\": 1\n}");
}

TEST(JsonLoads, ReadsUtf8AndEscapes) {
  const Json value = loads(R"( {"b": "\u00e9\ud83d\ude00", "a": [1, 2.5, null], "b2": "K)" "\xC3\xB6" R"(ln"} )");
  EXPECT_EQ(value["b"], "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(value["b2"], "K\xC3\xB6ln");
  EXPECT_EQ(dumps(value), R"({"b": "\u00e9\ud83d\ude00", "a": [1, 2.5, null], "b2": "K\u00f6ln"})");
  EXPECT_EQ(loads(dumps_indented(value)), value);
}

TEST(JsonLoads, RejectsBadText) {
  const struct {
    const char* label;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"invalid UTF-8 in a string", "{\"a\": \"\xC3\"}"},
      {"Latin-1 text", "{\"a\": \"M\xFClheim\"}"},
      {"trailing garbage", "{} x"},
      {"two values", "{} {}"},
      {"lone surrogate escape", R"(["\ud800"])"},
      {"trailing comma", "[1,]"},
      {"single quotes", "{'a': 1}"},
      {"deep nesting", std::string(100000, '[')},
      {"deep nesting, closed", std::string(100000, '[') + std::string(100000, ']')},
  };
  for (const auto& c : cases) EXPECT_THROW(loads(c.text), ValueError) << c.label;
}

TEST(JsonLoads, NestingLimitCountsOnlyStructure) {
  EXPECT_NO_THROW(loads(std::string(500, '[') + std::string(500, ']')));
  // Brackets inside strings, escaped quotes included, are text.
  EXPECT_EQ(loads("[\"\\\"" + std::string(2000, '[') + "\"]")[0].get<std::string>().size(), 2001u);
}

TEST(JsonValues, EmptyMemberAndText) {
  const struct {
    Json value;
    bool empty;
    std::string text;
  } cases[] = {
      {nullptr, true, ""},
      {false, true, "false"},
      {true, false, "true"},
      {0, true, "0"},
      {-7, false, "-7"},
      {18446744073709551615ull, false, "18446744073709551615"},
      {0.0, true, "0.0"},
      {2.5, false, "2.5"},
      {"", true, ""},
      {"text \xC3\xA9", false, "text \xC3\xA9"},
      {Json::array(), true, "[]"},
      {Json::array({1, "\xC3\xA9"}), false, R"([1, "\u00e9"])"},
      {Json::object(), true, "{}"},
      {Json{{"a", 1}}, false, R"({"a": 1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_empty(c.value), c.empty) << c.value.dump();
    EXPECT_EQ(is_set(c.value), !c.empty) << c.value.dump();
    EXPECT_EQ(as_text(c.value), c.text) << c.value.dump();
  }

  const Json object{{"a", 1}, {"n", nullptr}};
  EXPECT_EQ(member(object, "a"), 1);
  EXPECT_TRUE(member(object, "n").is_null());
  EXPECT_TRUE(member(object, "missing").is_null());
  EXPECT_TRUE(member(Json::array({1}), "a").is_null());
  EXPECT_TRUE(member("text", "a").is_null());
}

TEST(JsonMember, RequiredMemberOrKeyErrorNamingIt) {
  const Json object{{"a", 1}, {"n", nullptr}};
  EXPECT_EQ(required_member(object, "a"), 1);
  EXPECT_TRUE(required_member(object, "n").is_null());
  for (const Json& holder : {object, Json::array({1}), Json("a")}) {
    try {
      required_member(holder, "missing");
      ADD_FAILURE() << holder;
    } catch (const KeyError& error) {
      EXPECT_STREQ(error.what(), "'missing'");
      EXPECT_EQ(error.key(), "missing");
    }
  }
}

}  // namespace
}  // namespace marrowfen::json
