/*
 * Checks the dumper's exact output for records, scalars, containers, variants, optionals, Box,
 * free-form maps and text-form types. It also checks that secret-tagged fields and caller-masked
 * fields never show their text. Record specialisations below give the test structs field tables
 * and type names, and Sample builds one value that reaches every rendering path.
 */
#include "codec/dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace varnhold::codec::dumptest {

// Password and KeyPasswd are tagged secret below, giving a masked plain string and a masked
// optional.
struct Creds {
  std::string User;
  std::string Password;
  std::optional<std::string> KeyPasswd;
};
struct Pair {
  std::string Field;
  std::string Value;
};
// Each field exercises a different branch of Dumper::Body, in the order its field table lists
// them.
struct Host {
  std::string Name;
  std::int32_t Port = 0;
  bool Up = false;
  std::optional<std::string> Note;
  std::vector<std::string> Tags;
  std::map<std::string, std::uint16_t> Ports;
  std::variant<std::string, std::int64_t> Id;
  Creds Login;
  // Box shows as "*test.Creds" when present. Its secret fields stay masked inside it.
  Box<Creds> Backup;
  // AnyMap renders as "*map[string]any", so it goes through the nullable path into AppendObject.
  AnyMap Extra;
  std::vector<Pair> Pairs;
};

// A type with a text form shows its text.
struct Color {
  int rgb = 0;
};
// Only 0xff0000 maps to "red", and the test expects that text in quotes instead of the struct's
// fields.
std::string MarshalText(const Color& c) { return c.rgb == 0xff0000 ? "red" : "other"; }
// A no-op, but HasTextForm requires both MarshalText and UnmarshalText before the dumper uses the
// text form.
Status UnmarshalText(Color&, std::string_view) { return {}; }
struct Paint {
  Color Shade;
};

}  // namespace varnhold::codec::dumptest

namespace dt = varnhold::codec::dumptest;
// The tags mark Password and KeyPasswd as secret. "test.Creds" is what the dumper prints as the
// type name.
template <>
struct varnhold::codec::Record<dt::Creds> {
  static constexpr std::string_view kTypeName = "test.Creds";
  static constexpr auto kFields = std::tuple{
      F(&dt::Creds::User, "User"),
      F(&dt::Creds::Password, "Password", {.secret = true}),
      F(&dt::Creds::KeyPasswd, "KeyPasswd", {.secret = true}),
  };
};
template <>
struct varnhold::codec::Record<dt::Pair> {
  static constexpr std::string_view kTypeName = "test.Pair";
  static constexpr auto kFields =
      std::tuple{F(&dt::Pair::Field, "Field"), F(&dt::Pair::Value, "Value")};
};
// Field order here is the order the dump prints. Its expected text must change with it.
template <>
struct varnhold::codec::Record<dt::Host> {
  static constexpr std::string_view kTypeName = "test.Host";
  static constexpr auto kFields = std::tuple{
      F(&dt::Host::Name, "Name"),   F(&dt::Host::Port, "Port"),   F(&dt::Host::Up, "Up"),
      F(&dt::Host::Note, "Note"),   F(&dt::Host::Tags, "Tags"),   F(&dt::Host::Ports, "Ports"),
      F(&dt::Host::Id, "Id"),       F(&dt::Host::Login, "Login"), F(&dt::Host::Backup, "Backup"),
      F(&dt::Host::Extra, "Extra"), F(&dt::Host::Pairs, "Pairs"),
  };
};
template <>
struct varnhold::codec::Record<dt::Paint> {
  static constexpr std::string_view kTypeName = "test.Paint";
  static constexpr auto kFields = std::tuple{F(&dt::Paint::Shade, "Shade")};
};

namespace varnhold::codec::dumptest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Name holds a quote and a newline to test escaping. Port is negative and signed. The Number is
// too large for int64, so it shows that numbers keep their text.
Host Sample() {
  Host h;
  h.Name = "web\"1\"\n";
  h.Port = -22;
  h.Up = true;
  h.Tags = {"a", "b"};
  h.Ports = {{"ssh", 22}};
  h.Id = std::int64_t{7};
  // The secret lengths are 14 and 11 bytes, which the expected "<masked: N bytes>" lines give.
  h.Login = {"root", "hunter2-secret", std::string("pw-secret-2")};
  // Backup has an absent KeyPasswd, which is masked as "<nil>" and not as a byte count.
  h.Backup = Creds{"bk", "s3cret-three", std::nullopt};
  h.Extra = Object::FromMembers({{"k", Value(Number{"12345678901234567890"})}, {"z", Value()}});
  // The second Value is 26 bytes. The masking test hides it by its sibling Field "data".
  h.Pairs = {{"id", "m1"}, {"data", "{\"token\":\"payload-secret\"}"}};
  return h;
}

// Whole-output equality, so any change to indentation, separators or type names shows up here.
TEST(DumpTest, RendersTypesNestingAndValues) {
  EXPECT_EQ(Dump(Sample()),
            "(test.Host) {\n"
            " Name: (string) (len=7) \"web\\\"1\\\"\\n\",\n"
            " Port: (int32) -22,\n"
            " Up: (bool) true,\n"
            " Note: (*string) <nil>,\n"
            " Tags: ([]string) (len=2) {\n"
            "  (string) (len=1) \"a\",\n"
            "  (string) (len=1) \"b\"\n"
            " },\n"
            " Ports: (map[string]uint16) (len=1) {\n"
            "  (len=3) \"ssh\": (uint16) 22\n"
            " },\n"
            " Id: (int64) 7,\n"
            " Login: (test.Creds) {\n"
            "  User: (string) (len=4) \"root\",\n"
            "  Password: (string) <masked: 14 bytes>,\n"
            "  KeyPasswd: (*string) <masked: 11 bytes>\n"
            " },\n"
            " Backup: (*test.Creds) {\n"
            "  User: (string) (len=2) \"bk\",\n"
            "  Password: (string) <masked: 12 bytes>,\n"
            "  KeyPasswd: (*string) <nil>\n"
            " },\n"
            " Extra: (*map[string]any) (len=2) {\n"
            "  \"k\": (number) 12345678901234567890,\n"
            "  \"z\": (any) <nil>\n"
            " },\n"
            " Pairs: ([]test.Pair) (len=2) {\n"
            "  (test.Pair) {\n"
            "   Field: (string) (len=2) \"id\",\n"
            "   Value: (string) (len=2) \"m1\"\n"
            "  },\n"
            "  (test.Pair) {\n"
            "   Field: (string) (len=4) \"data\",\n"
            "   Value: (string) (len=26) \"{\\\"token\\\":\\\"payload-secret\\\"}\"\n"
            "  }\n"
            " }\n"
            "}");
}

// Edge cases. An empty string still gets quotes. An empty vector closes on the same line. Int
// prints as int32 from sizeof(int) times 8. A variant shows only its active alternative. Control
// bytes are escaped as \x sequences.
TEST(DumpTest, ScalarsOptionalsAndTextForms) {
  const struct {
    std::string got, want;
  } cases[] = {
      {Dump(std::string()), "(string) (len=0) \"\""},
      {Dump(std::optional<bool>(false)), "(*bool) false"},
      {Dump(std::vector<int>{}), "([]int32) (len=0) {}"},
      {Dump(std::variant<std::string, int>(std::string("x"))), "(string) (len=1) \"x\""},
      {Dump(Value(Array{Value(true), Value("s")})),
       "(any) ([]any) (len=2) {\n (bool) true,\n (string) (len=1) \"s\"\n}"},
      {Dump(Paint{Color{0xff0000}}), "(test.Paint) {\n Shade: (codec::dumptest::Color) \"red\"\n}"},
      {Dump(std::string("\x01\x7f")), "(string) (len=2) \"\\x01\\x7f\""},
  };
  // Compares each pair in turn, so one failing case does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DumpTest, CallerMaskSeesTheRecordAndHidesOnlyWhatItNames) {
  DumpOptions opts;
  // The predicate sees the whole Pair, so it can decide for Value by the sibling Field. Only the
  // "data" pair is masked.
  opts.MaskField<Pair>(
      [](const Pair& p, std::string_view field) { return field == "Value" && p.Field == "data"; });
  std::string out = Dump(Sample(), opts);
  // The "id" pair must still be shown in clear.
  EXPECT_THAT(out, HasSubstr("   Value: (string) (len=2) \"m1\"\n"));
  EXPECT_THAT(out, HasSubstr("   Value: (string) <masked: 26 bytes>\n"));
  // No secret text may appear, whether hidden by the secret tag or by the caller's predicate.
  for (const char* secret : {"payload-secret", "hunter2-secret", "pw-secret-2", "s3cret-three"}) {
    EXPECT_THAT(out, Not(HasSubstr(secret)));
  }
  // The ostream overload must produce exactly the string overload's text.
  std::ostringstream os;
  Dump(os, Sample(), opts);
  EXPECT_EQ(os.str(), out);
}

}  // namespace
}  // namespace varnhold::codec::dumptest
