// Password specs, the settings' XML forms, glob patterns and the check of names in paths.
#include "datasources/vault/source/role_secrets.h"

#include <gtest/gtest.h>

#include "codec/xml.h"
#include "datasources/vault/source/path_names.h"
#include "errs/errs.h"

namespace varnhold::vault {
namespace {

// Returns base options with one edit applied, for expected values that differ from
// PasswordOptions{} in only a few fields.
PasswordOptions Base(const std::function<void(PasswordOptions&)>& edit) {
  PasswordOptions o;
  edit(o);
  return o;
}

TEST(ConvertPwSpec, ItemsChangeSingleOptionsOfTheBase) {
  struct Case {
    std::string spec;
    PasswordOptions want;
  };
  // The whole spec is trimmed but its items are not, so " l16" counts while " L20" is an unknown
  // item.
  const std::vector<Case> cases = {
      {"", defaultPasswordSpec()},
      {"   ", defaultPasswordSpec()},
      {" l16", Base([](auto& o) { o.MinLength = 16; })},
      {"l16, L20", Base([](auto& o) { o.MinLength = 16; })},  // " L20" starts with a blank
      {"l20,L24,dxyz", Base([](auto& o) {
         o.MinLength = 20;
         o.MaxLength = 24;
         o.DisabledChars = "xyz";
       })},
      {"x5,q", PasswordOptions{}},
      {"ab", Base([](auto& o) { o.Letters = false; })},
      {"u3,U2", Base([](auto& o) {
         o.UpperCount = 3;
         o.LowerCount = 2;
       })},
      {"n,s,S,N1,y2,Y3,eaab", Base([](auto& o) {
         // Flag items carry no value; the count items and e set the rest, and e keeps "aab" with
         // its repeated letter as written.
         o.Digits = false;
         o.Symbols = false;
         o.ExtendedSymbols = true;
         o.DigitCount = 1;
         o.SymbolCount = 2;
         o.ExtendedSymbolCount = 3;
         o.ExplicitChars = "aab";
       })},
      {"l5,l7,,\xc3\xa9x", Base([](auto& o) { o.MinLength = 7; })},
      {"b:c", PasswordOptions{}},
  };
  // "x5,q" and "b:c" start with unknown letters and leave the base unchanged. The item after
  // "l5,l7,," starts with a byte above 0x7f and is skipped, so the later l7 wins.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.spec);
    auto got = convertPwSpec(tc.spec);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, tc.want);
  }
}

TEST(ConvertPwSpec, MissingOrMalformedValuesFail) {
  struct Case {
    std::string spec;
    bool invalidSpec;  // ErrInvalidPwSpec, else the number's own error
  };
  // "l" and "d" lack a value and "l-3" is negative, so each gives ErrInvalidPwSpec. "lx" and
  // "length16" are not decimal after the l, and "l99999999999" exceeds 32 bits; each gives the
  // number's own error.
  for (const Case& tc : {Case{"l", true}, Case{"d", true}, Case{"l-3", true}, Case{"lx", false},
                         Case{"length16", false}, Case{"l99999999999", false}}) {
    SCOPED_TRACE(tc.spec);
    auto got = convertPwSpec(tc.spec);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error() == errs::ErrInvalidPwSpec, tc.invalidSpec) << got.error().Text();
  }
}

TEST(ParseRoleSpecs, SplitsRoleAtTheFirstColon) {
  PwSpec raw{
      {{"k1", "dbserver"}, {"k2", "dbserver:"}, {"k3", "a:b:c"}, {"k4", ":l10"}, {"k5", "web:u3"}}};
  // k1 has no colon and k2 an empty spec, so both get the defaults. k3's spec "b:c" holds only an
  // unknown item, so it gets the base options. k4 has the empty role.
  ParsedRoleSpecs p = ParseRoleSpecs(raw);
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.specs["dbserver"]["k1"], defaultPasswordSpec());
  EXPECT_EQ(p.specs["dbserver"]["k2"], defaultPasswordSpec());
  EXPECT_EQ(p.specs["a"]["k3"], PasswordOptions{});
  EXPECT_EQ(p.specs[""]["k4"].MinLength, 10u);
  EXPECT_EQ(p.specs["web"]["k5"].UpperCount, 3u);

  // failedSpec carries only the text after the colon.
  ParsedRoleSpecs bad = ParseRoleSpecs(PwSpec{{{"k", "dbserver:l"}}});
  EXPECT_EQ(bad.err, errs::ErrInvalidPwSpec);
  EXPECT_EQ(bad.failedSpec, "l");
}

TEST(RoleSpecsXml, PwSpecAndSharedSecretsRoundTrip) {
  PwSpec spec{{{"db_password", "dbserver:l20"}, {"app", "web"}}};
  // Entries come out in key order, so "app" precedes "db_password".
  auto text = codec::ToXml(spec, "roleSecrets");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"(<roleSecrets><pwspec secretKey="app">web</pwspec>)"
                   R"(<pwspec secretKey="db_password">dbserver:l20</pwspec></roleSecrets>)");
  PwSpec back;
  ASSERT_TRUE(codec::FromXml(*text, back));
  EXPECT_EQ(back, spec);

  SharedSecrets shared{{{"web", {{"db", {"host", "port"}}}}}};
  // The field name "sharedSecret" is written as the element sharedSecrets.
  auto stext = codec::ToXml(shared, "sharedSecret");
  ASSERT_TRUE(stext);
  EXPECT_EQ(*stext,
            R"(<sharedSecrets><minionRoles><minionRole role="web"><sharedRoles>)"
            R"(<sharedRole role="db"><sharedKey>host</sharedKey><sharedKey>port</sharedKey>)"
            R"(</sharedRole></sharedRoles></minionRole></minionRoles></sharedSecrets>)");
  SharedSecrets sback;
  ASSERT_TRUE(codec::FromXml(*stext, sback));
  EXPECT_EQ(sback, shared);
}

TEST(RoleSpecsXml, DecodingRules) {
  // Elements without a key are skipped; without any entry the setting stays as it was.
  PwSpec spec{{{"keep", "x"}}};
  // Neither pwspec element has a usable secretKey, so nothing is collected and the existing entry
  // survives.
  ASSERT_TRUE(codec::FromXml(
      R"(<roleSecrets><pwspec>a</pwspec><pwspec secretKey="">b</pwspec></roleSecrets>)", spec));
  EXPECT_EQ(spec, (PwSpec{{{"keep", "x"}}}));

  // A later sharedRole of the same name replaces the earlier list; no minionRole: empty.
  SharedSecrets shared;
  // The two sharedRole elements share the name db, so the second's list [b] replaces [a].
  ASSERT_TRUE(codec::FromXml(R"(<sharedSecrets><minionRoles><minionRole role="web"><sharedRoles>)"
                             R"(<sharedRole role="db"><sharedKey>a</sharedKey></sharedRole>)"
                             R"(<sharedRole role="db"><sharedKey>b</sharedKey></sharedRole>)"
                             R"(</sharedRoles></minionRole></minionRoles></sharedSecrets>)",
                             shared));
  EXPECT_EQ(shared, (SharedSecrets{{{"web", {{"db", {"b"}}}}}}));
  // An element with no minionRole children empties the setting that still holds web.
  ASSERT_TRUE(codec::FromXml("<sharedSecrets/>", shared));
  EXPECT_TRUE(shared.empty());
}

TEST(CheckPathName, RefusesNamesThatLeaveTheirSegment) {
  // Inner blanks, dots, underscores and hyphens are allowed.
  for (const std::string ok : {"web", "web01.prod.example.org", "Db_1-a", "a b"}) {
    EXPECT_TRUE(CheckPathName("role", ok)) << ok;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "  ", ".", "..", "../x", "a/b", "a\\b", "a?b", "a#b", "a\nb",
                                std::string("a\0b", 3), "a\x7f"}) {
    auto st = CheckPathName("tenant", bad);
    ASSERT_FALSE(st) << bad;
    // The message opens with the field name passed in.
    EXPECT_NE(st.error().Text().find("invalid tenant "), std::string::npos);
    // Control characters are shown escaped, never raw.
    EXPECT_EQ(st.error().Text().find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace varnhold::vault
