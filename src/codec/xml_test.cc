/*
 * Tests the XML codec against records described by field tables: attributes, character data,
 * wrapper paths, omit-empty, skip and "-" fields, embedded parts, variants, maps, custom encoders
 * and text forms. Sample() builds one Entry that the writing and round-trip tests share. Other
 * tests give hand-made documents to FromXml to check that unknown content is skipped and that bad
 * text, wrong roots, deep nesting and entity declarations are handled. Several expectations
 * compare exact error text, so a change to the codec's message wording breaks them.
 */
#include "codec/xml.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace xt {

// A type with MarshalText/UnmarshalText that the Entry table places in an attribute; UnmarshalText
// rejects any text containing a space, which the "a b" error case depends on.
struct Addr {  // has a text form
  std::string text;
  friend bool operator==(const Addr&, const Addr&) = default;
};
inline std::string MarshalText(const Addr& a) { return a.text; }
inline varnhold::Status UnmarshalText(Addr& a, std::string_view s) {
  // The check runs before the assignment, so a rejected value leaves the target unchanged.
  if (s.find(' ') != std::string_view::npos) {
    return varnhold::Fail(varnhold::Error::New("bad address"));
  }
  a.text = std::string(s);
  return {};
}

// Embedded into Entry. Its "name" element collides with Entry's own "name": the expected output of
// the writing test has no element for Base::Name, and the round trip expects it to read back
// empty.
struct Base {
  std::uint64_t ID = 0;
  std::string Name;
  std::string Note;
  friend bool operator==(const Base&, const Base&) = default;
};

struct Sub {
  std::string Lang;
  std::string Text;
  friend bool operator==(const Sub&, const Sub&) = default;
};

// Each member exercises one field-table option; its role comes from its entry in Record<Entry>,
// not from its name.
struct Entry {
  Base base;
  std::string Name;
  std::string Kind;
  std::int32_t Count = 0;
  // Left absent by Sample(), so no enabled attribute appears in the expected output; the round
  // trip sets it to false to check that a present false survives.
  std::optional<bool> Enabled;
  // Marked secret in the table; the error cases check that its raw text never appears in an error
  // message.
  std::int32_t Pin = 0;
  std::vector<std::string> Issuers;
  std::vector<std::string> Tags;
  // Set to an empty string in the round trip, which must read back as present and empty rather
  // than absent.
  std::optional<std::string> Comment;
  std::string Empty;
  std::string Blank;
  std::uint16_t Port = 0;
  std::vector<Sub> Subs;
  std::string Skipped;
  std::string Dashed;
  Addr Address;
  // An empty Box writes nothing: Sample() leaves it empty and the expected output has no element
  // for it.
  varnhold::codec::Box<Sub> Boxed;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Its own XML form, like an error report written under a fixed element name.
struct Report {
  // Has no field table; the EncodeXml overload below gives it its XML form by converting to
  // XmlReport.
  std::vector<std::string> msgs;
};
struct XmlReport {
  std::int64_t Count = 0;
  bool IsEmpty = false;
  std::vector<std::string> Errors;
};
// The name argument is ignored by the definition, so the element name is always the one that
// definition picks.
varnhold::Status EncodeXml(const Report& r, varnhold::codec::XmlWriter& w, std::string_view);

struct Holder {
  // A monostate writes nothing. When reading, the alternative that is already held decides how the
  // element is decoded.
  std::variant<std::monostate, Sub, std::string> Choice;
};

struct WithMaps {
  std::map<std::string, std::string> Labels;
  varnhold::codec::AnyMap Ctx;
  varnhold::codec::Value Free;
  // Omit-empty and left empty in every case, so it never reaches the writer's map check.
  std::map<std::string, int> Quiet;
};

}  // namespace xt

template <>
struct varnhold::codec::Record<xt::Base> {
  static constexpr std::string_view kTypeName = "xt.Base";
  // ID becomes an attribute and Note is dropped when empty; Name is an ordinary child element.
  static constexpr auto kFields = std::tuple{
      F(&xt::Base::ID, "ID", {.xml = "id", .xml_form = XmlForm::kAttr}),
      F(&xt::Base::Name, "Name", {.xml = "name"}),
      F(&xt::Base::Note, "Note", {.xml = "note", .xml_omitempty = true}),
  };
};

template <>
struct varnhold::codec::Record<xt::Sub> {
  static constexpr std::string_view kTypeName = "xt.Sub";
  // A Sub becomes an element whose lang attribute and text content carry the two fields, for
  // example <sub lang="en">hello</sub>.
  static constexpr auto kFields = std::tuple{
      F(&xt::Sub::Lang, "Lang", {.xml = "lang", .xml_form = XmlForm::kAttr}),
      F(&xt::Sub::Text, "Text", {.xml_form = XmlForm::kCharData}),
  };
};

template <>
struct varnhold::codec::Record<xt::Entry> {
  static constexpr std::string_view kTypeName = "xt.Entry";
  // Root element name for writing, and the only root FromXml accepts: any other root fails with
  // "expected element type <entry>".
  static constexpr std::string_view kXmlName = "entry";
  // The expected output puts every attribute (including the embedded id) first, in table order,
  // followed by child elements, with the embedded note placed where the embedded part sits.
  static constexpr auto kFields = std::tuple{
      F(&xt::Entry::base, "base", {.embedded = true}),
      F(&xt::Entry::Name, "Name", {.xml = "name"}),
      F(&xt::Entry::Kind, "Kind", {.xml = "kind", .xml_form = XmlForm::kAttr}),
      F(&xt::Entry::Count, "Count",
        {.xml = "count", .xml_form = XmlForm::kAttr, .xml_omitempty = true}),
      F(&xt::Entry::Enabled, "Enabled", {.xml = "enabled", .xml_form = XmlForm::kAttr}),
      F(&xt::Entry::Pin, "Pin",
        {.xml = "pin", .xml_form = XmlForm::kAttr, .xml_omitempty = true, .secret = true}),
      F(&xt::Entry::Issuers, "Issuers", {.xml = "issuerCerts>issuer"}),
      F(&xt::Entry::Tags, "Tags", {.xml = "tag"}),
      F(&xt::Entry::Comment, "Comment", {.xml = "comment"}),
      F(&xt::Entry::Empty, "Empty", {.xml = "empty", .xml_omitempty = true}),
      F(&xt::Entry::Blank, "Blank", {.xml = "blank"}),
      F(&xt::Entry::Port, "Port", {.xml = "port", .xml_omitempty = true}),
      F(&xt::Entry::Subs, "Subs", {.xml = "sub"}),
      F(&xt::Entry::Skipped, "Skipped", {.xml_form = XmlForm::kSkip}),
      F(&xt::Entry::Dashed, "Dashed", {.xml = "-"}),
      F(&xt::Entry::Address, "Address", {.xml = "addr", .xml_form = XmlForm::kAttr}),
      F(&xt::Entry::Boxed, "Boxed"),
  };
};

template <>
struct varnhold::codec::Record<xt::XmlReport> {
  static constexpr std::string_view kTypeName = "xt.XmlReport";
  static constexpr std::string_view kXmlName = "serverErrors";
  static constexpr auto kFields = std::tuple{
      F(&xt::XmlReport::Count, "Count",
        {.xml = "count", .xml_form = XmlForm::kAttr, .xml_omitempty = true}),
      F(&xt::XmlReport::IsEmpty, "IsEmpty",
        {.xml = "empty", .xml_form = XmlForm::kAttr, .xml_omitempty = true}),
      F(&xt::XmlReport::Errors, "Errors", {.xml = "error"}),
  };
};

template <>
struct varnhold::codec::Record<xt::Holder> {
  static constexpr std::string_view kTypeName = "xt.Holder";
  static constexpr auto kFields = std::tuple{F(&xt::Holder::Choice, "Choice", {.xml = "choice"})};
};

template <>
struct varnhold::codec::Record<xt::WithMaps> {
  static constexpr std::string_view kTypeName = "xt.WithMaps";
  static constexpr auto kFields = std::tuple{
      F(&xt::WithMaps::Labels, "Labels", {.xml = "labels", .xml_omitempty = true}),
      F(&xt::WithMaps::Ctx, "Ctx"),
      F(&xt::WithMaps::Free, "Free"),
      F(&xt::WithMaps::Quiet, "Quiet", {.xml_omitempty = true}),
  };
};

varnhold::Status xt::EncodeXml(const Report& r, varnhold::codec::XmlWriter& w, std::string_view) {
  // Count and IsEmpty are derived from the same list. For two messages the result is count=2 and
  // IsEmpty false, so only the count attribute is written.
  XmlReport x{static_cast<std::int64_t>(r.msgs.size()), r.msgs.empty(), r.msgs};
  return w.Write(x, "serverErrors");
}

namespace varnhold::codec {
namespace {

// Skipped and Dashed are filled so the tests can show they are never written. Enabled, Comment and
// Boxed stay absent.
xt::Entry Sample() {
  xt::Entry e;
  e.base = {7, "shadowed", "a note"};
  e.Name = "outer";
  e.Kind = "srv";
  e.Count = 3;
  e.Issuers = {"ca1", "ca2"};
  e.Tags = {"a", "b"};
  e.Port = 8080;
  // The second text holds &, < and >, which must come out escaped in character data.
  e.Subs = {{"en", "hello"}, {"de", "hallo & <tsch\xc3\xbc\x73s>"}};
  e.Skipped = "never";
  e.Dashed = "never";
  e.Address = {"10.0.0.1"};
  return e;
}

TEST(Xml, WritesEveryFormByTheTable) {
  auto xml = ToXml(Sample());
  ASSERT_TRUE(xml) << xml.error().Text();
  EXPECT_EQ(*xml,
            "<entry id=\"7\" kind=\"srv\" count=\"3\" addr=\"10.0.0.1\">"
            "<note>a note</note><name>outer</name>"
            "<issuerCerts><issuer>ca1</issuer><issuer>ca2</issuer></issuerCerts>"
            "<tag>a</tag><tag>b</tag><blank></blank><port>8080</port>"
            "<sub lang=\"en\">hello</sub><sub lang=\"de\">hallo &amp; &lt;tsch\xc3\xbcss&gt;</sub>"
            "</entry>");
}

// Sets the fields Sample() leaves absent. CR, LF and tab in both an attribute and character data
// must read back byte for byte, even though XML readers normalize raw whitespace of that kind.
TEST(Xml, RoundTrip) {
  xt::Entry in = Sample();
  in.Enabled = false;
  in.Comment = "";
  in.Boxed = xt::Sub{"fr\r\n", " spaced\ttext\r\n"};
  auto xml = ToXml(in);
  ASSERT_TRUE(xml) << xml.error().Text();
  xt::Entry out;
  ASSERT_TRUE(FromXml(*xml, out)) << *xml;
  xt::Entry want = in;
  want.base.Name.clear();  // shadowed by the entry's own "name"
  // Neither field is ever written, so a fresh target keeps them empty.
  want.Skipped.clear();
  want.Dashed.clear();
  EXPECT_EQ(out, want) << *xml;
}

TEST(Xml, VariantIsWrittenAndReadAsTheAlternativeItHolds) {
  xt::Holder h;
  // A monostate alternative gives an element with no content, named after the record's short type
  // name.
  EXPECT_EQ(*ToXml(h), "<Holder></Holder>");
  h.Choice = xt::Sub{"en", "hi"};
  auto xml = ToXml(h);
  ASSERT_TRUE(xml);
  EXPECT_EQ(*xml, "<Holder><choice lang=\"en\">hi</choice></Holder>");
  xt::Holder sub_in;
  // Holding Sub before reading makes FromXml decode both the lang attribute and the text into a
  // Sub.
  sub_in.Choice = xt::Sub{};
  ASSERT_TRUE(FromXml(*xml, sub_in));
  EXPECT_EQ(std::get<xt::Sub>(sub_in.Choice), (xt::Sub{"en", "hi"}));
  xt::Holder text_in;
  // Holding a string instead takes only the character data, "hi"; the lang attribute is dropped.
  text_in.Choice = std::string();
  ASSERT_TRUE(FromXml(*xml, text_in));
  EXPECT_EQ(std::get<std::string>(text_in.Choice), "hi");
}

TEST(Xml, EmptyWrapperListAndAbsentValues) {
  // A default Entry still writes id="0", kind="" and addr="" because those attributes are not
  // omit-empty, while count is omitted at zero. Empty tag and sub lists produce no elements.
  xt::Entry e;
  auto xml = ToXml(e);
  ASSERT_TRUE(xml);
  // A wrapper of a present (if empty) list is written; absent optionals are not.
  EXPECT_EQ(*xml,
            "<entry id=\"0\" kind=\"\" addr=\"\"><name></name><issuerCerts></issuerCerts>"
            "<blank></blank></entry>");
}

// The requested name "ignored" has no effect because the custom encoder chooses serverErrors
// itself.
TEST(Xml, CustomEncoderWritesItsOwnElement) {
  auto two = ToXml(xt::Report{{"a", "b"}}, "ignored");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "<serverErrors count=\"2\"><error>a</error><error>b</error></serverErrors>");
  auto none = ToXml(xt::Report{}, "ignored");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "<serverErrors empty=\"true\"></serverErrors>");
}

TEST(Xml, MapsHaveNoXmlForm) {
  struct Case {
    const char* name;
    xt::WithMaps in;
    const char* error;  // nullptr: writes fine
  };
  xt::WithMaps labels;
  labels.Labels = {{"k", "v"}};
  xt::WithMaps ctx;
  // A present but empty any-map fails, while the default Ctx in the "absent or omitted maps" case
  // writes fine.
  ctx.Ctx = Object();
  xt::WithMaps free_obj;
  free_obj.Free = Value(Object::FromMembers({{"k", Value("v")}}));
  xt::WithMaps free_text;
  free_text.Free = Value("plain");
  // Typed maps, any-maps and Values holding objects each fail with the exact texts listed; a Value
  // holding text is written as an element.
  const std::vector<Case> cases = {
      {"typed map", labels, "xml: unsupported type: map[string]string"},
      {"present empty any-map", ctx, "xml: unsupported type: map[string]interface {}"},
      {"value holding an object", free_obj, "xml: unsupported type: map[string]interface {}"},
      {"absent or omitted maps", xt::WithMaps{}, nullptr},
      {"value holding text", free_text, nullptr},
  };
  for (const auto& c : cases) {
    auto xml = ToXml(c.in);
    if (c.error == nullptr) {
      EXPECT_TRUE(xml) << c.name << ": " << xml.error().Text();
    } else {
      ASSERT_FALSE(xml) << c.name;
      EXPECT_EQ(xml.error().Text(), c.error) << c.name;
    }
  }
  EXPECT_EQ(*ToXml(free_text), "<WithMaps><Free>plain</Free></WithMaps>");
}

TEST(Xml, ReadSkipsUnknownsAndRejectsBadText) {
  // Unknown attributes, unknown elements together with everything inside them, and unknown
  // children of a wrapper are all skipped.
  xt::Entry e;
  ASSERT_TRUE(
      FromXml("<entry foo=\"1\" kind=\"k\"><bar><name>no</name></bar><name>x</name>"
              "<issuerCerts><other/><issuer>c</issuer></issuerCerts></entry>",
              e));
  // The name nested inside the unknown <bar> must not reach Entry::Name; only the top-level one
  // does.
  EXPECT_EQ(e.Name, "x");
  EXPECT_EQ(e.Kind, "k");
  EXPECT_EQ(e.Issuers, std::vector<std::string>{"c"});

  struct Case {
    std::string xml;
    std::string error_has;
  };
  std::string deep;
  // 1000 unclosed levels, used to check that truncated deep input fails instead of being accepted.
  for (int i = 0; i < 1000; ++i) deep += "<a>";
  // Every case must fail and its message must contain error_has. Overflow (70000 for uint16), a
  // negative unsigned value, a non-boolean, a rejected text form, a truncated document, empty
  // input and a wrong root are all covered.
  const std::vector<Case> cases = {
      {"<entry count=\"abc\"/>", "attribute \"count\": cannot parse \"abc\" as int32"},
      {"<entry><port>70000</port></entry>", "element \"port\": cannot parse \"70000\" as uint16"},
      {"<entry><port>-1</port></entry>", "element \"port\""},
      {"<entry enabled=\"maybe\"/>", "attribute \"enabled\""},
      {"<entry addr=\"a b\"/>", "attribute \"addr\": bad address"},
      {"<entry pin=\"hunter2\"/>", "attribute \"pin\": cannot parse value as int32"},
      {"<entry><name>x</entry>", "xml: "},
      {"", "xml: "},
      {"<other/>", "expected element type <entry> but have <other>"},
      {"<entry>" + deep, "xml: "},
      {"<entry>" + deep + std::string(1000 * 4, ' '), "xml: "},
  };
  for (const auto& c : cases) {
    xt::Entry out;
    auto st = FromXml(c.xml, out);
    ASSERT_FALSE(st) << c.xml.substr(0, 60);
    EXPECT_NE(st.error().Text().find(c.error_has), std::string::npos)
        << c.xml.substr(0, 60) << " -> " << st.error().Text();
    // Checked for every case, not only the pin case.
    EXPECT_EQ(st.error().Text().find("hunter2"), std::string::npos);
  }

  // Well-formed but nested 1000 levels under entry; the reader must stop with its depth-limit
  // error rather than walk every level.
  std::string closed_deep = "<entry>";
  for (int i = 0; i < 1000; ++i) closed_deep += "<a>";
  for (int i = 0; i < 1000; ++i) closed_deep += "</a>";
  closed_deep += "</entry>";
  xt::Entry out;
  auto st = FromXml(closed_deep, out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("nesting too deep"), std::string::npos);
}

TEST(Xml, EntityDeclarationsAreNotExpanded) {
  // Nested entity declarations in a DOCTYPE. Reading must succeed without expanding them.
  std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>"
      "<entry><name>&lol3;</name><tag>&amp;&#65;</tag></entry>";
  xt::Entry e;
  ASSERT_TRUE(FromXml(bomb, e));
  // &lol3; is not expanded, so the name stays short instead of growing to many copies.
  EXPECT_LT(e.Name.size(), 16u);
  // Predefined and numeric character references are still decoded: &amp; and &#65; give "&A".
  EXPECT_EQ(e.Tags, std::vector<std::string>{"&A"});
}

TEST(Xml, TextXmlCannotCarryBecomesReplacementCharacter) {
  // The attribute holds a control character, and the text holds a control character and a byte
  // that is not valid UTF-8. Each one is replaced in the output by the replacement character's
  // three-byte UTF-8 form.
  xt::Sub s{"x\x01", "bell\x07 bad\xff"};
  auto xml = ToXml(s, "sub");
  ASSERT_TRUE(xml);
  EXPECT_EQ(*xml, "<sub lang=\"x\xef\xbf\xbd\">bell\xef\xbf\xbd bad\xef\xbf\xbd</sub>");
}

}  // namespace
}  // namespace varnhold::codec
