/*
 * Tests the JSON reader and writer of the codec: free-form parsing into Value, the writer's
 * escaping, indentation and streaming, typed decoding of records through their field tables, and
 * the member-by-member parser. The testrec types with their Record specialisations build a record
 * that holds one field of each decoding rule: Addr embeds Ref to check key shadowing, Stamp and
 * Color supply a text form and a JSON hook, and Sparse checks omitempty. Each test builds its own
 * inputs, and only ReleasedTextGivesTheSameMembersAndItsReadPagesBack depends on the order of its
 * own calls.
 */
#include "codec/json.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "codec/json_utf8.h"

namespace varnhold::codec::testrec {

// A part embedded in Addr, whose own "family" and "address" hide the part's.
struct Ref {
  std::int64_t id = 0;
  // Never filled when Ref is read inside Addr, because Addr's own "family" key shadows this one; a
  // decoded Host leaves it empty.
  std::string family;
  std::string address;
  std::string display;
};

// Through the embedded flag in its table, Ref's keys are read from the same object as Addr's own.
// Addr has seven key slots: Ref's four come first, then family, address and note.
struct Addr {
  Ref ref;
  std::int32_t family = 0;
  std::string address;
  std::string note;  // never in JSON
};

// Text form: written and read as a JSON string.
struct Stamp {
  std::string text;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};
// Writes the text with an "@" prefix; an empty Stamp writes "@", which UnmarshalText accepts and
// turns back into empty text.
std::string MarshalText(const Stamp& s) { return "@" + s.text; }
Status UnmarshalText(Stamp& s, std::string_view text) {
  // Empty text fails as well, so "@" is the shortest text that decodes. The error is a plain Error
  // without a key path, and FromJson returns it as it is.
  if (text.empty() || text[0] != '@') return Fail(Error::New("stamp without @"));
  s.text = std::string(text.substr(1));
  return {};
}

// JSON hooks: written as a name, read from a name; null leaves it alone.
const Error kBadColor = Error::New("unknown color");
struct Color {
  // 1 stands for "red"; any other value is written as "none".
  int v = 0;
};
void EncodeJson(const Color& c, JsonWriter& w) { w.String(c.v == 1 ? "red" : "none"); }
// Takes a Value&, so the decoder converts the field's node with ToValue before it calls this hook.
Status DecodeJson(Color& c, Value& in) {
  // null leaves the colour unchanged, following the decoder rule for hooks. Any string other than
  // the two names, and any other kind, fails with kBadColor.
  if (in.is_null()) return {};
  if (!in.is_string() || (in.as_string() != "red" && in.as_string() != "none")) {
    return Fail(kBadColor);
  }
  c.v = in.as_string() == "red" ? 1 : 0;
  return {};
}

// Holds one field for each decoding rule: plain string, nested record with an embedded part,
// optional integer and string, self-reference through Box, vector, optional vector, string map,
// AnyMap, Value, bool, range-checked unsigned integer, text form and JSON hook.
struct Host {
  // Its table entry has no json tag, so it is read and written under the field name "Label"
  // itself.
  std::string Label;
  std::string name;
  Addr primary;
  std::optional<std::int32_t> port;
  std::optional<std::string> comment;
  // Box lets Host contain itself. Decoding depth is limited by kJsonMaxDecodeDepth, which
  // SelfNestingIsBoundedAndRoundTrips checks.
  Box<Host> parent;
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> issuers;
  std::map<std::string, std::int64_t> counts;
  AnyMap custom;
  Value ctx;
  bool enabled = false;
  std::uint16_t vlan = 0;
  Stamp stamp;
  Color color;
};

// Optional lists and maps under omitempty.
struct Sparse {
  // Under omitempty a present but empty list is dropped, while the optional string is dropped only
  // when it is absent.
  std::optional<std::vector<int>> list;
  AnyMap map;
  std::optional<std::string> text;
};

}  // namespace varnhold::codec::testrec

namespace varnhold::codec {

template <>
struct Record<testrec::Ref> {
  static constexpr std::string_view kTypeName = "testrec.Ref";
  // The field table that the decoder walks in order: the order of the fields is the order of
  // decoding and of writing, and it decides which failing field is reported.
  static constexpr auto kFields = std::tuple{
      F(&testrec::Ref::id, "ID", {.json = "id"}),
      F(&testrec::Ref::family, "Family", {.json = "family"}),
      F(&testrec::Ref::address, "Address", {.json = "address"}),
      F(&testrec::Ref::display, "Display", {.json = "display", .omitempty = true}),
  };
};

template <>
struct Record<testrec::Addr> {
  static constexpr std::string_view kTypeName = "testrec.Addr";
  // No json key is needed for the embedded Ref; its fields are looked up directly in Addr's
  // object. The "-" key on note means the field is never read or written.
  static constexpr auto kFields = std::tuple{
      F(&testrec::Addr::ref, "Ref", {.embedded = true}),
      F(&testrec::Addr::family, "Family", {.json = "family"}),
      F(&testrec::Addr::address, "Address", {.json = "address"}),
      F(&testrec::Addr::note, "Note", {.json = "-"}),
  };
};

template <>
struct Record<testrec::Sparse> {
  static constexpr std::string_view kTypeName = "testrec.Sparse";
  static constexpr auto kFields = std::tuple{
      F(&testrec::Sparse::list, "List", {.json = "list", .omitempty = true}),
      F(&testrec::Sparse::map, "Map", {.json = "map", .omitempty = true}),
      F(&testrec::Sparse::text, "Text", {.json = "text", .omitempty = true}),
  };
};

template <>
struct Record<testrec::Host> {
  using H = testrec::Host;
  static constexpr std::string_view kTypeName = "testrec.Host";
  // Fields are listed in the order the writer emits them. Label has no tag, so its key is its own
  // name; primary is written under "primary_ip".
  static constexpr auto kFields = std::tuple{
      F(&H::Label, "Label"),
      F(&H::name, "Name", {.json = "name"}),
      F(&H::primary, "Primary", {.json = "primary_ip"}),
      F(&H::port, "Port", {.json = "port", .omitempty = true}),
      F(&H::comment, "Comment", {.json = "comment"}),
      F(&H::parent, "Parent", {.json = "parent", .omitempty = true}),
      F(&H::tags, "Tags", {.json = "tags"}),
      F(&H::issuers, "Issuers", {.json = "issuers"}),
      F(&H::counts, "Counts", {.json = "counts", .omitempty = true}),
      F(&H::custom, "Custom", {.json = "custom_fields"}),
      F(&H::ctx, "Ctx", {.json = "config_context", .omitempty = true}),
      F(&H::enabled, "Enabled", {.json = "enabled", .omitempty = true}),
      F(&H::vlan, "Vlan", {.json = "vlan", .omitempty = true}),
      F(&H::stamp, "Stamp", {.json = "stamp"}),
      F(&H::color, "Color", {.json = "color"}),
  };
};

namespace {

using testrec::Host;

// Parses and writes back without indentation. A parse failure is recorded as a test failure and
// gives an empty string, so the comparison in the caller fails too.
std::string Compact(std::string_view json) {
  auto v = ParseJson(json);
  EXPECT_TRUE(v.has_value()) << json << ": " << v.error().Text();
  return v ? ToJson(*v, false) : std::string();
}

// ---- Reading free-form values ----

TEST(JsonValueTest, NumbersAndKeysSurviveRoundTrip) {
  struct Case {
    std::string_view in, out;
  };
  // Number text is kept exactly as written: "-0", "1.0", "1E+2" and integers beyond 64 bits come
  // back unchanged, and nothing is normalised through double.
  const Case cases[] = {
      {"12345678901234567890", "12345678901234567890"},
      {"[0.1,1e5,-0,1.0,-1.5E-300,1E+2]", "[0.1,1e5,-0,1.0,-1.5E-300,1E+2]"},
      {"-123456789012345678901234567890.000000000000000000001",
       "-123456789012345678901234567890.000000000000000000001"},
      // Members sorted by key bytes, the last duplicate wins, at every level.
      {R"({"b":1,"a":{"d":1,"c":2,"d":3},"b":2,"A":null})",
       R"({"A":null,"a":{"c":2,"d":3},"b":2})"},
      {R"( {"\u00e9":"x","z":"y"} )", "{\"z\":\"y\",\"\xc3\xa9\":\"x\"}"},
      // Escapes decoded, control characters escaped again on output.
      {R"(["a\"b\\c\/d\n\t\u0001"])", R"(["a\"b\\c/d\n\t\u0001"])"},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      // A lone surrogate escape cannot be UTF-8: replaced, so every Value string is valid.
      {R"("a\udc00b")",
       "\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       "b\""},
      {"[true,false,null,{},[]]", "[true,false,null,{},[]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(c.in), c.out) << c.in;
}

// Offsets are byte positions of the faulty byte: in "[1,]" the ']' is at index 3, and in "1 2" the
// second value is at index 2.
TEST(JsonValueTest, SyntaxErrorsNameCharacterAndOffset) {
  struct Case {
    std::string_view in, err;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' (invalid value) at offset 3"},
      {R"({"a" 1})",
       "invalid character '1' (missing a colon after a name of object member) at offset 5"},
      {"1 2", "invalid character '2' after top-level value at offset 2"},
      {"nul!", "invalid character '!' (invalid value) at offset 3"},
      {"\x01", "invalid character '\\x01' (invalid value) at offset 0"},
      {"[1e400]", "invalid character '1' (number too big to be stored in double) at offset 1"},
      {"\"ab\xff\"", "invalid UTF-8 in string at offset 3"},
      {"{\"\xc0\x80\":1}", "invalid UTF-8 in string at offset 2"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at offset 1"},
      // The first fault in reading order is reported, whichever kind it is.
      {"[1,]\"\xff\"", "invalid character ']' (invalid value) at offset 3"},
      {"[\"\xff\",]", "invalid UTF-8 in string at offset 2"},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().Text(), c.err) << c.in;
    EXPECT_NE(As<JsonSyntaxError>(v.error()), nullptr) << c.in;
  }
}

// Strings are scanned several bytes at a time: a quote, backslash or control byte at any place
// of a block must end the run there, and a string that runs to the end of the text must not be
// read past it.
TEST(JsonValueTest, StringRunsEndAtEveryPositionOfABlock) {
  struct Special {
    std::string_view escaped;  // in the JSON text
    std::string_view decoded;
    std::string_view raw;  // the same byte unescaped: a syntax error
    std::string_view err;
  };
  const Special specials[] = {
      {R"(\")", "\"", "", ""},
      {R"(\\)", "\\", "", ""},
      {R"(\n)", "\n", "\n",
       "invalid character '\\x0a' (invalid escape character in string) at offset "},
      {R"(\u001F)", "\x1f", "\x1f",
       "invalid character '\\x1f' (invalid escape character in string) at offset "},
  };
  // head and tail together always hold 18 letters, so across the loop the special sequence stands
  // at every one of 19 positions in the string run.
  for (std::size_t pos = 0; pos < 19; ++pos) {
    for (const Special& sp : specials) {
      SCOPED_TRACE(pos);
      SCOPED_TRACE(sp.escaped);
      const std::string head(pos, 'a'), tail(18 - pos, 'b');
      auto v = ParseJson("[\"" + head + std::string(sp.escaped) + tail + "\"]");
      ASSERT_TRUE(v.has_value()) << v.error().Text();
      const std::string want = head + std::string(sp.decoded) + tail;
      EXPECT_EQ(v->as_array()[0], Value(want));
      // The decoded string also goes out through the writer and back through the parser, so
      // escaping and unescaping meet at every position.
      EXPECT_EQ(ParseJson(ToJson(Value(want), false)).value(), Value(want));
      // A quote and a backslash have no raw case, because unescaped they end the string or start
      // an escape instead of failing.
      if (!sp.raw.empty()) {
        auto bad = ParseJson("\"" + head + std::string(sp.raw) + tail + "\"");
        ASSERT_FALSE(bad.has_value());
        // The raw byte follows the opening quote and pos letters, so it sits at offset pos + 1,
        // e.g. offset 1 for pos 0.
        EXPECT_EQ(bad.error().Text(), std::string(sp.err) + std::to_string(pos + 1));
      }
    }
    // An unterminated string of every length up to 18 must stop at the end of the text, which
    // reports end of input.
    auto open = ParseJson("[\"" + std::string(pos, 'a'));
    ASSERT_FALSE(open.has_value());
    EXPECT_EQ(open.error().Text(), "unexpected end of JSON input");
  }
}

TEST(JsonValueTest, NestingIsBoundedWithoutRecursion) {
  auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // Arrays and objects are checked alike, since each level of either counts as one level of
  // nesting.
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{R"({"k":)", "}"}}) {
    // Exactly kJsonMaxDepth levels are accepted; one level more fails with the depth error.
    auto ok = ParseJson(nested(kJsonMaxDepth, open, close));
    ASSERT_TRUE(ok.has_value()) << ok.error().Text();
    // Written and read back at full depth too.
    EXPECT_EQ(ParseJson(ToJson(*ok, false)).value(), *ok);
    auto deep = ParseJson(nested(kJsonMaxDepth + 1, open, close));
    ASSERT_FALSE(deep.has_value());
    EXPECT_NE(deep.error().Text().find("nesting deeper than 10000 levels"), std::string::npos);
  }
  // Hostile: a megabyte of openers stops at the bound.
  EXPECT_FALSE(ParseJson(std::string(1 << 20, '[')).has_value());
}

// ---- Writing ----

TEST(JsonWriterTest, InvalidUtf8IsReplacedPerByte) {
  Object o;
  o.Set("k\xff", Value("a\xc3(b\xe2\x82z\xf0\x9f\x98\x80\xed\xa0\x80"));
  const std::string out = ToJson(Value(o), false);
  EXPECT_EQ(out,
            "{\"k\xef\xbf\xbd\":\"a\xef\xbf\xbd(b\xef\xbf\xbd\xef\xbf\xbdz\xf0\x9f\x98\x80"
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"}");
  EXPECT_TRUE(ValidUtf8(out));
  EXPECT_TRUE(ParseJson(out).has_value());
}

TEST(JsonWriterTest, IndentsTwoSpacesWithEmptyContainersInline) {
  // Members come out sorted by key ("a", "b", "e"), each level is indented by two more spaces, and
  // empty containers stay on a single line.
  EXPECT_EQ(ToJson(ParseJson(R"({"b":{"c":[1,{"d":null}]},"a":[],"e":{}})").value(), true),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {\n"
            "    \"c\": [\n"
            "      1,\n"
            "      {\n"
            "        \"d\": null\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"e\": {}\n"
            "}");
}

TEST(JsonWriterTest, ScalarsAndVariants) {
  struct Case {
    std::string got, want;
  };
  // Doubles are written in their shortest form and switch to an exponent only at the extremes;
  // 64-bit integer limits are written exactly, an empty variant writes null, and map keys are
  // sorted by byte value, so "B" comes before "a".
  const Case cases[] = {
      {ToJson(1.0, false), "1"},
      {ToJson(0.1, false), "0.1"},
      {ToJson(1e21, false), "1e+21"},
      {ToJson(1e-7, false), "1e-7"},
      {ToJson(-2.5e-6, false), "-0.0000025"},
      {ToJson(std::int64_t{-9223372036854775807 - 1}, false), "-9223372036854775808"},
      {ToJson(std::uint64_t{18446744073709551615ULL}, false), "18446744073709551615"},
      {ToJson(std::string_view(), false), R"("")"},
      {ToJson(std::variant<std::monostate, std::string, int>(), false), "null"},
      {ToJson(std::variant<std::monostate, std::string, int>(7), false), "7"},
      {ToJson(std::map<std::string, int>{{"b", 1}, {"B", 2}, {"a", 3}}, false),
       R"({"B":2,"a":3,"b":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Every control byte is escaped wherever it sits in a long string (vectorised scans included).
TEST(JsonWriterTest, EscapesEveryControlByte) {
  std::string s;
  // 64 bytes that run through 0..31 twice, so control bytes occur at every offset of a long run.
  for (int i = 0; i < 64; ++i) s += static_cast<char>(i % 32);
  const std::string out = ToJson(Value(s), false);
  // No raw control byte may be left in the output, and parsing the output gives the original
  // string back.
  for (char c : out) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
  EXPECT_EQ(ParseJson(out).value(), Value(s));

  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x0b\x1a\x1f", 5), R"("\u0000\u0001\u000B\u001A\u001F")"},
      {"q\"b\\s/d\x7f", R"("q\"b\\s/d)"
                        "\x7f\""},
      {"plain text", R"("plain text")"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToJson(Value(std::string(c.in)), false), c.want);
}

// Strings are scanned and copied in blocks: a byte that needs escaping (or a UTF-8 check) is
// found at every position of strings around and across block sizes, keys included, and deep
// indentation is as wide as its depth.
TEST(JsonWriterTest, BlockScansFindEveryByteAtEveryPosition) {
  // A minimal escaper for the specials used here; the multibyte sequence and 0x7f pass through it
  // unchanged, as they should through the writer.
  const auto reference = [](std::string_view s) {
    std::string r = "\"";
    for (char c : s) {
      if (c == '"') {
        r += "\\\"";
      } else if (c == '\\') {
        r += "\\\\";
      } else if (c == '\n') {
        r += "\\n";
      } else if (c == '\x01') {
        r += "\\u0001";
      } else {
        r += c;
      }
    }
    return r + "\"";
  };
  const std::string_view specials[] = {"\"", "\\", "\n", "\x01", "\xc3\xa9", "\x7f"};
  // Lengths 0 to 40 lie on both sides of the block sizes, and with pos == len no special byte is
  // placed at all.
  for (std::size_t len = 0; len <= 40; ++len) {
    for (std::size_t pos = 0; pos <= len; ++pos) {
      for (std::string_view special : specials) {
        std::string s(len, 'x');
        if (pos < len) s.replace(pos, 1, special);
        SCOPED_TRACE(testing::Message() << "length " << len << ", position " << pos);
        const std::string want = reference(s);
        EXPECT_EQ(ToJson(Value(s), false), want);
        Object o;
        // The same string as an object key must be escaped exactly as it is as a value.
        o.Set(s, Value(true));
        EXPECT_EQ(ToJson(Value(o), false), "{" + want + ":true}");
        // With no special byte in place, every entry of specials would build the same string, so
        // one pass is enough.
        if (pos == len) break;  // no special byte: once is enough
      }
    }
  }
  // Builds the expected indented text from the inside out. For depth 2 the input is "[[1]]" and
  // the expected text is "[\n  [\n    1\n  ]\n]".
  for (std::size_t depth = 1; depth <= 20; ++depth) {
    std::string json = "1";
    std::string want = std::string(2 * depth, ' ') + "1";
    for (std::size_t d = depth; d > 0; --d) {
      json = "[" + json + "]";
      const std::string indent(2 * (d - 1), ' ');
      want = "[\n" + want + "\n" + indent + "]";
      if (d > 1) want = std::string(2 * (d - 1), ' ') + want;
    }
    SCOPED_TRACE(testing::Message() << "depth " << depth);
    EXPECT_EQ(ToJson(ParseJson(json).value(), true), want);
  }
}

TEST(JsonWriterTest, InvalidNumbersAndNonFiniteFailTheWriter) {
  // A malformed raw number, a Number with text that is not JSON and NaN each write null in its
  // place, so the array still closes, and each makes Flush report failure.
  for (auto write : {+[](JsonWriter& w) { w.RawNumber("1.2.3"); },
                     +[](JsonWriter& w) { w.Write(Value(Number{"0x10"})); },
                     +[](JsonWriter& w) { w.Double(std::numeric_limits<double>::quiet_NaN()); }}) {
    std::string out;
    JsonWriter w(out, false);
    w.StartArray();
    write(w);
    w.EndArray();
    EXPECT_FALSE(w.Flush().has_value());
    EXPECT_EQ(out, "[null]");
  }
}

TEST(JsonWriterTest, StreamsToDescriptorInChunks) {
  // About 3 MB: many chunks through one buffer.
  std::vector<Object::Member> members;
  // 20000 entries make about 3 MB of indented output, more than three chunks of the writer's
  // buffer.
  for (int i = 0; i < 20000; ++i) {
    Object entry;
    entry.Set("host", Value("host-" + std::to_string(i) + ".example.org"));
    entry.Set("port", Value::Int(22 + i));
    entry.Set("opts", Value(Array{Value("-o"), Value("StrictHostKeyChecking=no")}));
    members.emplace_back("minion-" + std::to_string(i), Value(std::move(entry)));
  }
  const Value v(Object::FromMembers(std::move(members)));
  char path[] = "/tmp/vh_json_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    // The writer lives in its own block so that it is destroyed before the descriptor is closed.
    JsonWriter w(fd, true);
    ASSERT_TRUE(WriteJson(v, w).has_value());
  }
  ::close(fd);
  std::ifstream in(path, std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  ::unlink(path);
  // More than three chunks must have passed through the buffer, and the file must match the
  // in-memory indented output byte for byte.
  EXPECT_GT(file.str().size(), 3 * JsonWriter::kChunkSize);
  EXPECT_EQ(file.str(), ToJson(v, true));

  // A descriptor that cannot be written reports the failure.
  const int ro = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(ro, 0);
  // /dev/null opened read-only rejects every write, so WriteJson must return the write failure;
  // rfind at position 0 checks the message prefix.
  JsonWriter w(ro, false);
  auto st = WriteJson(v, w);
  ::close(ro);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().rfind("json: writing output failed: ", 0), 0u);
}

// ---- Records ----

constexpr std::string_view kFullHost = R"json({
  "Label": "L",
  "name": "web1",
  "primary_ip": {
    "id": 7,
    "display": "10.0.0.1/24 (web1)",
    "family": 4,
    "address": "10.0.0.1/24"
  },
  "port": 2222,
  "comment": "hello",
  "parent": {
    "Label": "",
    "name": "rack",
    "primary_ip": {
      "id": 0,
      "family": 0,
      "address": ""
    },
    "comment": null,
    "tags": [],
    "issuers": null,
    "custom_fields": null,
    "stamp": "@",
    "color": "none"
  },
  "tags": [
    "a",
    "b"
  ],
  "issuers": [],
  "counts": {
    "x": 1,
    "y": -2
  },
  "custom_fields": {
    "big": 12345678901234567890,
    "list": [
      0.10
    ]
  },
  "config_context": {
    "k": true
  },
  "enabled": true,
  "vlan": 65535,
  "stamp": "@2026-01-02",
  "color": "red"
})json";

// Writing the decoded Host back with indentation must give kFullHost exactly: the table order of
// the keys, omitempty fields missing in the parent, and number text such as 0.10 kept unchanged.
TEST(JsonRecordTest, DecodesAndWritesBackEveryFieldKind) {
  Host h;
  ASSERT_TRUE(FromJson(kFullHost, h).has_value());
  EXPECT_EQ(h.primary.family, 4);
  EXPECT_EQ(h.primary.address, "10.0.0.1/24");
  EXPECT_EQ(h.primary.ref.id, 7);
  // Ref has a "family" field of its own, but the key is matched to Addr's family, which got 4.
  EXPECT_EQ(h.primary.ref.family, "");  // hidden by Addr's own "family"
  EXPECT_EQ(h.primary.ref.display, "10.0.0.1/24 (web1)");
  ASSERT_TRUE(h.parent);
  EXPECT_EQ(h.parent->name, "rack");
  EXPECT_EQ(h.color.v, 1);
  EXPECT_EQ(h.stamp.text, "2026-01-02");
  ASSERT_TRUE(h.issuers.has_value());
  EXPECT_TRUE(h.issuers->empty());
  EXPECT_EQ(ToJson(h, true), kFullHost);
}

TEST(JsonRecordTest, EmptyRecordShowsOmitemptyAgainstNull) {
  // omitempty fields disappear. Optional and AnyMap fields without omitempty write null, and the
  // plain vector writes [].
  EXPECT_EQ(ToJson(Host{}, false),
            R"({"Label":"","name":"","primary_ip":{"id":0,"family":0,"address":""},)"
            R"("comment":null,"tags":[],"issuers":null,"custom_fields":null,"stamp":"@",)"
            R"("color":"none"})");
}

// The omitempty test for lists and maps looks at emptiness, while the one for the optional string
// looks only at presence, so an empty present string is still written.
TEST(JsonRecordTest, OmitemptyDropsEmptyListsAndMapsEvenWhenPresent) {
  testrec::Sparse s;
  EXPECT_EQ(ToJson(s, false), "{}");
  s.list.emplace();
  s.map.emplace();
  s.text.emplace();
  EXPECT_EQ(ToJson(s, false), R"({"text":""})");
  s.list->push_back(0);
  s.map->Set("k", Value());
  EXPECT_EQ(ToJson(s, false), R"({"list":[0],"map":{"k":null},"text":""})");
}

// After a full decode, null on each key leaves plain values, the text form, the hook and the
// nested record unchanged. Optionals, Box, AnyMap, the vector, the map and the Value are emptied,
// and the unknown key is ignored.
TEST(JsonRecordTest, NullLeavesValuesButEmptiesOptionalsAndLists) {
  Host h;
  ASSERT_TRUE(FromJson(kFullHost, h).has_value());
  auto in = ParseJson(R"({"name":null,"port":null,"comment":null,"parent":null,"tags":null,
      "issuers":null,"counts":null,"custom_fields":null,"config_context":null,"vlan":null,
      "stamp":null,"color":null,"primary_ip":null,"unknown":[1,{}]})");
  ASSERT_TRUE(in.has_value());
  ASSERT_TRUE(DecodeJson(h, *in).has_value());
  EXPECT_EQ(h.name, "web1");
  EXPECT_EQ(h.vlan, 65535);
  EXPECT_EQ(h.stamp.text, "2026-01-02");
  EXPECT_EQ(h.color.v, 1);
  EXPECT_EQ(h.primary.family, 4);
  EXPECT_FALSE(h.port || h.comment || h.parent || h.issuers || h.custom);
  EXPECT_TRUE(h.tags.empty() && h.counts.empty() && h.ctx.is_null());
}

TEST(JsonRecordTest, WrongKindsNameTheKeyPath) {
  struct Case {
    std::string_view in, err;
  };
  const Case cases[] = {
      {R"({"primary_ip":{"family":"4"}})",
       R"(json: cannot decode "primary_ip.family": expected number, got string)"},
      {R"({"parent":{"parent":{"name":5}}})",
       R"(json: cannot decode "parent.parent.name": expected string, got number)"},
      {R"({"tags":["a",true]})", R"(json: cannot decode "tags[1]": expected string, got bool)"},
      {R"({"counts":{"x":{}}})", R"(json: cannot decode "counts.x": expected number, got object)"},
      {R"({"vlan":65536})", R"(json: cannot decode "vlan": number out of range for uint16)"},
      {R"({"vlan":-0})", R"(json: cannot decode "vlan": negative number does not fit uint16)"},
      {R"({"port":1.0})",
       R"(json: cannot decode "port": number with a fraction or exponent does not fit int32)"},
      {R"({"port":2147483648})", R"(json: cannot decode "port": number out of range for int32)"},
      {R"({"custom_fields":[]})",
       R"(json: cannot decode "custom_fields": expected object, got array)"},
      {R"({"stamp":1})", R"(json: cannot decode "stamp": expected string, got number)"},
      {R"({"stamp":"x"})", "stamp without @"},
      {R"({"primary_ip":"x"})", R"(json: cannot decode "primary_ip": expected object, got string)"},
      {R"(["not","an","object"])", "json: cannot decode value: expected object, got array"},
  };
  for (const auto& c : cases) {
    Host h;
    h.name = "keep";
    auto st = FromJson(c.in, h);
    ASSERT_FALSE(st.has_value()) << c.in;
    EXPECT_EQ(st.error().Text(), c.err) << c.in;
    // FromJson decodes into a temporary, so a failed decode leaves h exactly as it was.
    EXPECT_EQ(h.name, "keep") << c.in;  // untouched on failure
  }
  // A hook's own error comes back as it is, recognisable by identity.
  Host h;
  auto st = FromJson(R"({"color":"green"})", h);
  ASSERT_FALSE(st.has_value());
  // The hook's error is not wrapped in a JsonDecodeError, so Is finds the shared kBadColor.
  EXPECT_TRUE(Is(st.error(), testrec::kBadColor));
  // Syntax errors stay syntax errors through FromJson.
  st = FromJson("", h);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(As<JsonSyntaxError>(st.error()), nullptr);
}

// Records are read straight from the parsed text; repeated keys, the order in which errors are
// found and syntax errors behind a decoding error come out as they would from a parsed tree.
TEST(JsonRecordTest, RepeatedKeysAndErrorOrderAsFromATree) {
  struct Case {
    std::string_view in;
    std::string_view err;                    // empty: decodes
    std::function<bool(const Host&)> check;  // for those that decode
  };
  const Case cases[] = {
      {R"({"port":"bad","port":5})", "", [](const Host& h) { return h.port == 5; }},
      {R"({"tags":["a"],"tags":null})", "", [](const Host& h) { return h.tags.empty(); }},
      {R"({"vlan":7,"vlan":null})", "", [](const Host& h) { return h.vlan == 0; }},
      {R"({"parent":{"name":"a","port":1},"parent":{"name":"b"}})", "",
       [](const Host& h) { return h.parent && h.parent->name == "b" && !h.parent->port; }},
      {R"({"counts":{"b":1,"a":"x","a":2}})", "",
       [](const Host& h) {
         return h.counts == std::map<std::string, std::int64_t>{{"a", 2}, {"b", 1}};
       }},
      {R"({"primary_ip":{"family":6,"id":1,"family":4}})", "",
       [](const Host& h) { return h.primary.family == 4 && h.primary.ref.id == 1; }},
      // The first bad field in table order is named, whatever the text order.
      {R"({"vlan":"x","name":5})", R"(json: cannot decode "name": expected string, got number)",
       nullptr},
      // Map entries in key order.
      {R"({"counts":{"z":"1","b":"2"}})",
       R"(json: cannot decode "counts.b": expected number, got string)", nullptr},
      // A syntax error anywhere wins over a decoding error before it.
      {R"({"name":5,"tags":[})", "invalid character '}' (invalid value) at offset 18", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Host h;
    auto st = FromJson(c.in, h);
    if (c.err.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      EXPECT_TRUE(c.check(h)) << ToJson(h, false);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.err);
    }
  }
  // Larger objects are looked up through an index of their keys: the same rules.
  for (int n : {9, 40}) {
    SCOPED_TRACE(n);
    std::string in = "{";
    // 9 and 40 numeric keys that Host ignores go in front of the keys under test, leaving a
    // trailing comma for the keys that follow.
    for (int i = 0; i < n; ++i) in += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    Host h;
    ASSERT_TRUE(FromJson(in + R"("port":"bad","name":"a","port":5,"name":"b"})", h).has_value());
    EXPECT_EQ(h.port, 5);
    EXPECT_EQ(h.name, "b");
    EXPECT_FALSE(h.comment.has_value());
    // h is reused from the previous decode. The last "vlan" is the string, so decoding fails no
    // matter what came before it.
    auto st = FromJson(in + R"("name":"a","vlan":1,"vlan":"x"})", h);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), R"(json: cannot decode "vlan": expected number, got string)");
  }
}

// A Value handed to DecodeJson is read through the same path, at any depth it can hold.
TEST(JsonRecordTest, ValuesDecodeThroughTheSamePath) {
  // kJsonMaxDepth - 1 nested arrays under "x", plus the outer object, come to exactly
  // kJsonMaxDepth levels.
  std::string deep(kJsonMaxDepth - 1, '[');
  deep += std::string(kJsonMaxDepth - 1, ']');
  auto v = ParseJson(R"({"x":)" + deep + R"(,"name":"web1","vlan":3})");
  ASSERT_TRUE(v.has_value());
  Value copy;
  // Decoding into a Value copies the whole tree, while decoding into Host ignores "x" as an
  // unknown key.
  ASSERT_TRUE(DecodeJson(copy, *v).has_value());
  EXPECT_EQ(copy, *v);
  Host h;
  ASSERT_TRUE(DecodeJson(h, *v).has_value());
  EXPECT_EQ(h.name, "web1");
  EXPECT_EQ(h.vlan, 3);
  // The key argument puts "host" in front of every path that the decoder reports.
  auto st = DecodeJson(h, *ParseJson(R"({"vlan":"3"})"), "host");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), R"(json: cannot decode "host.vlan": expected number, got string)");
}

TEST(JsonRecordTest, SelfNestingIsBoundedAndRoundTrips) {
  // chain(d) nests d "parent" keys around an empty object, so the deepest key path has d segments.
  auto chain = [](std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += R"({"parent":)";
    s += "{}";
    for (std::size_t i = 0; i < depth; ++i) s += "}";
    return s;
  };
  Host h;
  ASSERT_TRUE(FromJson(chain(kJsonMaxDecodeDepth), h).has_value());
  // Written back, the innermost level gains "primary_ip" with its keys: two levels more.
  ASSERT_TRUE(FromJson(chain(kJsonMaxDecodeDepth - 2), h).has_value());
  const std::string out = ToJson(h, false);
  Host again;
  ASSERT_TRUE(FromJson(out, again).has_value());
  EXPECT_EQ(ToJson(again, false), out);
  // 1001 nested parent keys go past the decode bound of 1000. The error names no key path.
  auto st = FromJson(chain(kJsonMaxDecodeDepth + 1), h);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "json: cannot decode value: nesting deeper than 1000 levels");
}

TEST(JsonRecordTest, MapsAndValuesDecodeAtTopLevel) {
  std::map<std::string, Host> roster;
  // Output is sorted by map key, so "m1" is written first whatever order it had in the input.
  ASSERT_TRUE(FromJson(R"({"m2":{"name":"b"},"m1":{"name":"a"}})", roster).has_value());
  EXPECT_EQ(ToJson(roster, false).substr(0, 22), R"({"m1":{"Label":"","nam)");
  AnyMap any;
  // null leaves the AnyMap absent, while {} makes it present and empty, and it is written back as
  // "{}".
  ASSERT_TRUE(FromJson("null", any).has_value());
  EXPECT_FALSE(any.has_value());
  ASSERT_TRUE(FromJson("{}", any).has_value());
  EXPECT_EQ(ToJson(any, false), "{}");
}

TEST(JsonValueTest, TopLevelMembersAreStreamedOneByOne) {
  struct Case {
    const char* name;
    std::string text;
    Result<bool> want;
    std::vector<std::string> keys;  // members seen, in order
  };
  std::vector<std::string> seen;
  // Records every key it is given and fails on a member whose value is the string "stop", which
  // ends the parse at that member.
  const MemberSink collect = [&seen](std::string_view key, const JsonNode& v) -> Status {
    if (v.is_string() && v.text() == "stop") return Fail(Error::New("stopped"));
    seen.emplace_back(key);
    return {};
  };
  const std::vector<Case> cases = {
      {"object, nested values kept whole",
       R"({"b": {"x": [1, {"y": 2}]}, "a": 1, "b": 3})",
       true,
       {"b", "a", "b"}},
      {"null", "null", false, {}},
      {"empty object", "{}", true, {}},
      {"not an object", "[1, 2]", Fail(Error::New("expected object")), {}},
      {"syntax error after a member", R"({"a": 1, "b": })", Fail(Error::New("invalid")), {"a"}},
      {"the sink's error ends the parse",
       R"({"a": 1, "b": "stop", "c": 2})",
       Fail(Error::New("stopped")),
       {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    Result<bool> got = ParseJsonMembers(c.text, collect);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().Text());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      // Only part of each error text is checked, since the expected texts are substrings of the
      // real messages.
      EXPECT_NE(got.error().Text().find(c.want.error().Text()), std::string::npos)
          << got.error().Text();
    }
    EXPECT_EQ(seen, c.keys);
  }
}

TEST(JsonValueTest, ReleasedTextGivesTheSameMembersAndItsReadPagesBack) {
  // Large enough for a few release steps of 4 MiB.
  std::string text = "{";
  // 200000 members give text of several megabytes, enough for more than one release step.
  constexpr std::size_t kMembers = 200000;
  for (std::size_t i = 0; i < kMembers; ++i) {
    if (i > 0) text += ',';
    text += "\"m" + std::to_string(i) + "\": {\"host\": \"10.0.0.1\", \"tags\": [\"a\\u00e9\", 1]}";
  }
  text += "}";
  // A copy is kept because the released pass changes text in place; the broken-text check needs
  // the untouched bytes.
  const std::string original = text;
  std::size_t seen = 0;
  bool same = true;
  const MemberSink check = [&](std::string_view key, const JsonNode& v) -> Status {
    same = same && key == "m" + std::to_string(seen) && v.Find("host")->text() == "10.0.0.1" &&
           v.Find("tags")->size() == 2;
    ++seen;
    return {};
  };
  // The kKept pass runs first, while text is still whole; the kReleased pass must then deliver the
  // same members.
  for (TextAfterParse after : {TextAfterParse::kKept, TextAfterParse::kReleased}) {
    seen = 0;
    Result<bool> got = ParseJsonMembers(text, check, after);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_TRUE(*got);
    EXPECT_EQ(seen, kMembers);
    EXPECT_TRUE(same);
  }
  // Kept: untouched. Released: the start of the text now reads as zeros; the end, parsed in
  // place, still holds its strings.
  EXPECT_LT(text.find(std::string(4096, '\0')), text.size() / 2);
  EXPECT_NE(text.substr(text.size() - 100).find("10.0.0.1"), std::string::npos);

  // A syntax error after released pages still names the right byte and offset.
  std::string broken = original;
  // Only the final '}' is changed, so the error must come at the last byte, original.size() - 1,
  // after most pages have already been released.
  broken.back() = ']';
  Result<bool> bad = ParseJsonMembers(broken, check, TextAfterParse::kReleased);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("invalid character ']'"), std::string::npos)
      << bad.error().Text();
  EXPECT_NE(bad.error().Text().find("at offset " + std::to_string(original.size() - 1)),
            std::string::npos);
}

}  // namespace
}  // namespace varnhold::codec
