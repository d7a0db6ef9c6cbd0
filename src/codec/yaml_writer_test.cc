// The YAML writer's output is checked by loading it with PyYAML (what Salt uses): the loaded
// data must have the same values and the same types as what was written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "codec/yaml.h"

namespace yt {

struct Part {
  std::string Name;
  int Weight = 0;
};

struct Addr {  // has a text form
  std::string text;
};
inline std::string MarshalText(const Addr& a) { return "addr:" + a.text; }
inline varnhold::Status UnmarshalText(Addr& a, std::string_view s) {
  a.text = std::string(s);
  return {};
}

struct Secret {  // has its own YAML form
  std::string payload;
};
inline void EncodeYaml(const Secret& s, varnhold::codec::YamlWriter& w) {
  w.BeginMapping();
  w.Key("Secret Length");
  w.Int(static_cast<std::int64_t>(s.payload.size()));
  w.EndMapping();
}

struct Item {
  Part part;
  std::string Name;
  bool Active = false;
  std::int64_t Small = 0;
  std::uint64_t Big = 0;
  std::optional<std::string> Missing;
  std::optional<std::string> Present;
  varnhold::codec::Box<Part> Parent;
  std::vector<int> Ports;
  std::map<std::string, int> Counts;
  std::string Hidden;
  std::string Sparse;
  std::variant<std::monostate, int, std::string> Either;
  varnhold::codec::Value Free;
  varnhold::codec::AnyMap Ctx;
  Addr Address;
  Secret Key;
  double Ratio = 0;
};

}  // namespace yt

template <>
struct varnhold::codec::Record<yt::Part> {
  static constexpr std::string_view kTypeName = "yt.Part";
  static constexpr auto kFields = std::tuple{
      F(&yt::Part::Name, "Name", {.yaml = "Part Name"}),
      F(&yt::Part::Weight, "Weight"),
  };
};

template <>
struct varnhold::codec::Record<yt::Item> {
  static constexpr std::string_view kTypeName = "yt.Item";
  static constexpr auto kFields = std::tuple{
      F(&yt::Item::part, "part", {.embedded = true}),
      F(&yt::Item::Name, "Name", {.yaml = "Item Name"}),
      F(&yt::Item::Active, "Active"),
      F(&yt::Item::Small, "Small"),
      F(&yt::Item::Big, "Big"),
      F(&yt::Item::Missing, "Missing"),
      F(&yt::Item::Present, "Present"),
      F(&yt::Item::Parent, "Parent"),
      F(&yt::Item::Ports, "Ports"),
      F(&yt::Item::Counts, "Counts"),
      F(&yt::Item::Hidden, "Hidden", {.yaml = "-"}),
      F(&yt::Item::Sparse, "Sparse", {.yaml_omitempty = true}),
      F(&yt::Item::Either, "Either"),
      F(&yt::Item::Free, "Free"),
      F(&yt::Item::Ctx, "Ctx"),
      F(&yt::Item::Address, "Address"),
      F(&yt::Item::Key, "Key"),
      F(&yt::Item::Ratio, "Ratio"),
  };
};

namespace varnhold::codec {
namespace {

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Loads YAML text with PyYAML's safe loader and prints a canonical, typed form of the data:
// s:<hex of UTF-8> for strings, i:/f:/b: for numbers and booleans, null, [..], {k:v,..}.
std::string LoadWithPyYaml(const std::string& yaml) {
  char dir_tmpl[] = "/tmp/vh_yaml_XXXXXX";
  const char* dir = mkdtemp(dir_tmpl);
  EXPECT_NE(dir, nullptr);
  std::string doc = std::string(dir) + "/doc.yaml";
  std::string script = std::string(dir) + "/load.py";
  std::ofstream(doc, std::ios::binary) << yaml;
  std::ofstream(script) << R"PY(import sys, yaml
def canon(x):
    if x is None: return 'null'
    if isinstance(x, bool): return 'b:' + ('true' if x else 'false')
    if isinstance(x, int): return 'i:' + str(x)
    if isinstance(x, float): return 'f:' + repr(x)
    if isinstance(x, str): return 's:' + x.encode('utf-8').hex()
    if isinstance(x, list): return '[' + ','.join(canon(e) for e in x) + ']'
    if isinstance(x, dict):
        return '{' + ','.join(canon(k) + ':' + canon(x[k]) for k in sorted(x, key=repr)) + '}'
    return '?' + type(x).__name__
with open(sys.argv[1], 'rb') as f:
    sys.stdout.write(canon(yaml.safe_load(f)))
)PY";
  std::string cmd = "/usr/bin/python3 " + script + " " + doc + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  std::remove(doc.c_str());
  std::remove(script.c_str());
  rmdir(dir);
  return out;
}

std::string S(std::string_view s) { return "s:" + Hex(s); }

struct TrickyString {
  std::string in;
  std::string loaded;          // what PyYAML must give back (U+FFFD for invalid bytes)
  bool double_quoted = false;  // must be written as an escaped double-quoted scalar
};

std::vector<TrickyString> TrickyStrings() {
  std::vector<TrickyString> v;
  for (const char* s :
       {"true",
        "True",
        "TRUE",
        "false",
        "yes",
        "Yes",
        "NO",
        "no",
        "on",
        "On",
        "OFF",
        "off",
        "y",
        "Y",
        "n",
        "N",
        "~",
        "null",
        "Null",
        "NULL",
        "",
        "0",
        "-1",
        "+1",
        "123",
        "0x1F",
        "0o17",
        "017",
        "0b101",
        "1_000",
        "1:20",
        "-1:20:30",
        "1.5",
        "1.",
        ".5",
        "1e5",
        "1E+5",
        "-2.5e-3",
        ".inf",
        "-.Inf",
        "+.INF",
        ".nan",
        ".NaN",
        "2024-01-02",
        "2024-1-2 10:00:00",
        "2001-12-14t21:59:43.10-05:00",
        "2001-12-14 21:59:43.10 -5",
        "<<",
        "=",
        "-",
        "- x",
        "a: b",
        "a:b",
        "#c",
        "a #c",
        " lead",
        "trail ",
        "@at",
        "`tick",
        "%pct",
        "!bang",
        "&amp",
        "*star",
        "|pipe",
        ">gt",
        "'q",
        "\"dq",
        "[x",
        "{x",
        "key:",
        "? q",
        ",",
        "10.0.0.1/24",
        "plain text",
        "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        "multi\nline",
        "trailing newline\n",
        "two\n\n",
        "\n lead newline",
        "  indented\nx",
        "-----BEGIN RSA PRIVATE "
        "KEY-----\nMIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1"
        "Pt8Qu\nKUpRKfFLfRYC9AIKjbJTWit+CqvjWYzvQwECAwEAAQJAIJLixBy2qpFoS4DSmoEm\n-----END RSA "
        "PRIVATE KEY-----"}) {
    v.push_back({s, s});
  }
  v.push_back({std::string(300, 'k'), std::string(300, 'k')});  // too long for a simple key
  for (std::string s :
       {std::string("del\x7f"), std::string("nel\xc2\x85x"), std::string("ls\xe2\x80\xa8x"),
        std::string("ps\xe2\x80\xa9x"), std::string("tab\tx"), std::string("cr\rx"),
        std::string("crlf\r\nx"), std::string("nul\0x", 5), std::string("bell\x07"),
        std::string("\xef\xbb\xbf"
                    "bom"),
        std::string("c1\xc2\x9b"), std::string("nonchar\xef\xbf\xbe")}) {
    v.push_back({s, s, true});
  }
  v.push_back({"bad\xff utf8", "bad\xef\xbf\xbd utf8", true});
  v.push_back({"trunc\xe2\x82", "trunc\xef\xbf\xbd\xef\xbf\xbd", true});
  v.push_back({"overlong\xc0\xaf", "overlong\xef\xbf\xbd\xef\xbf\xbd", true});
  v.push_back({"surrogate\xed\xa0\x80", "surrogate\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", true});
  return v;
}

TEST(YamlWriter, TrickyStringsLoadBackAsTheSameStrings) {
  const auto cases = TrickyStrings();
  std::vector<std::string> list;
  std::map<std::string, std::string> as_keys;
  std::string want_list = "[";
  for (const auto& c : cases) {
    list.push_back(c.in);
    want_list += (want_list.size() > 1 ? "," : "") + S(c.loaded);
    as_keys[c.in] = c.in;
  }
  want_list += "]";
  EXPECT_EQ(LoadWithPyYaml(ToYaml(list)), want_list);

  // As mapping keys too: PyYAML would otherwise make them booleans, numbers or dates.
  std::string yaml = ToYaml(as_keys);
  std::string loaded = LoadWithPyYaml(yaml);
  for (const auto& c : cases) {
    EXPECT_NE(loaded.find(S(c.loaded) + ":" + S(c.loaded)), std::string::npos)
        << "key " << Hex(c.in);
  }

  for (const auto& c : cases) {
    if (!c.double_quoted) continue;
    std::string one = ToYaml(c.in);
    EXPECT_EQ(one.substr(0, 1), "\"") << Hex(c.in) << " -> " << one;
    EXPECT_EQ(one.find('\x7f'), std::string::npos);
    EXPECT_EQ(one.find("\xc2\x85"), std::string::npos);
    EXPECT_EQ(one.find("\xe2\x80\xa8"), std::string::npos);
  }
}

TEST(YamlWriter, PemKeyUsesALiteralBlock) {
  std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIBOg\n-----END RSA PRIVATE KEY-----";
  std::map<std::string, std::string> m{{"key", pem}};
  std::string yaml = ToYaml(m);
  EXPECT_NE(yaml.find("key: |-\n  -----BEGIN"), std::string::npos) << yaml;
  EXPECT_EQ(LoadWithPyYaml(yaml), "{" + S("key") + ":" + S(pem) + "}");
}

TEST(YamlWriter, NumbersKeepTheirKind) {
  struct Case {
    std::string json;
    std::string loaded;
  };
  const std::vector<Case> cases = {
      {"0", "i:0"},
      {"-12", "i:-12"},
      {"12345678901234567890", "i:12345678901234567890"},
      {"0.1", "f:0.1"},
      {"-0.0", "f:-0.0"},
      {"1e5", "f:100000.0"},
      {"2.5E3", "f:2500.0"},
      {"1E-2", "f:0.01"},
      {"-3e+2", "f:-300.0"},
      {"not-a-number", S("not-a-number")},
  };
  Array arr;
  std::string want = "[";
  for (const auto& c : cases) {
    arr.push_back(Value(Number{c.json}));
    want += (want.size() > 1 ? "," : "") + c.loaded;
  }
  want += "]";
  EXPECT_EQ(LoadWithPyYaml(ToYaml(Value(arr))), want);

  std::vector<double> doubles = {100.0, 0.5, -1e300, 1e-7};
  EXPECT_EQ(LoadWithPyYaml(ToYaml(doubles)), "[f:100.0,f:0.5,f:-1e+300,f:1e-07]");
}

TEST(YamlWriter, RecordByItsTable) {
  yt::Item item;
  item.part = {"inner", 3};
  item.Name = "yes";
  item.Active = true;
  item.Small = INT64_MIN;
  item.Big = UINT64_MAX;
  item.Present = "";
  item.Ports = {22, 443};
  item.Counts = {{"b", 2}, {"a", 1}};
  item.Hidden = "never";
  item.Either = std::string("on");
  item.Free = Value(Object::FromMembers({{"z", Value(true)}, {"a", Value(Number{"1"})}}));
  item.Ctx = Object();
  item.Address = {"10.0.0.1"};
  item.Key = {"s3cr3t"};
  item.Ratio = 2;

  std::string yaml = ToYaml(item);
  EXPECT_EQ(yaml.find("never"), std::string::npos);
  EXPECT_EQ(yaml.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(yaml.find("sparse"), std::string::npos);
  std::map<std::string, std::string> want = {
      {"part", "{" + S("Part Name") + ":" + S("inner") + "," + S("weight") + ":i:3}"},
      {"Item Name", S("yes")},
      {"active", "b:true"},
      {"small", "i:-9223372036854775808"},
      {"big", "i:18446744073709551615"},
      {"missing", "null"},
      {"present", S("")},
      {"parent", "null"},
      {"ports", "[i:22,i:443]"},
      {"counts", "{" + S("a") + ":i:1," + S("b") + ":i:2}"},
      {"either", S("on")},
      {"free", "{" + S("a") + ":i:1," + S("z") + ":b:true}"},
      {"ctx", "{}"},
      {"address", S("addr:10.0.0.1")},
      {"key", "{" + S("Secret Length") + ":i:6}"},
      {"ratio", "f:2.0"},
  };
  std::string want_text = "{";
  for (const auto& [k, v] : want) want_text += (want_text.size() > 1 ? "," : "") + S(k) + ":" + v;
  want_text += "}";
  EXPECT_EQ(LoadWithPyYaml(yaml), want_text) << yaml;

  // Map keys come out sorted.
  EXPECT_LT(yaml.find("a: 1"), yaml.find("b: 2"));
}

TEST(YamlWriter, StreamsToAFileDescriptor) {
  std::map<std::string, std::vector<std::string>> big;
  for (int i = 0; i < 5000; ++i) big["minion-" + std::to_string(i)] = {"a", "true", "1:20"};
  std::string want = ToYaml(big);
  ASSERT_GT(want.size(), 64u * 1024u);

  char path[] = "/tmp/vh_yaml_fd_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteYaml(big, fd));
  close(fd);
  std::ifstream in(path, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  std::remove(path);
  EXPECT_EQ(got.str(), want);

  int bad = open("/dev/null", O_RDONLY);
  auto st = WriteYaml(big, bad);
  close(bad);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("yaml: write"), std::string::npos);
}

TEST(YamlWriter, EmptyAndNullDocuments) {
  EXPECT_EQ(LoadWithPyYaml(ToYaml(std::optional<int>())), "null");
  EXPECT_EQ(LoadWithPyYaml(ToYaml(std::vector<int>())), "[]");
  EXPECT_EQ(LoadWithPyYaml(ToYaml(Value())), "null");
  std::string out;
  YamlWriter w(&out);
  EXPECT_TRUE(w.Finish());
  EXPECT_EQ(LoadWithPyYaml(out), "null");
}

TEST(YamlWriter, MisnestedCustomEncoderIsReported) {
  std::string out;
  YamlWriter w(&out);
  w.BeginMapping();
  w.EndSequence();
  auto st = w.Finish();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("yaml:"), std::string::npos);
}

}  // namespace
}  // namespace varnhold::codec
