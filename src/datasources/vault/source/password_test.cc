/*
 * Tests the password generator against its option rules. A table of ASCII option sets, each with
 * an expected length range, allowed bytes and per-class minimums, is checked over many draws.
 * Further tests cover UTF-8 explicit characters, the number of passwords, each kind of impossible
 * option, sharing one option set across threads, and the weighting of the draw. Output is random,
 * so properties are checked over repeated draws rather than against exact results.
 */
#include "datasources/vault/source/password.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace varnhold::vault {
namespace {

// Counts the bytes of pw found in set. This is meaningful only for ASCII passwords, where a byte
// is a character.
std::size_t CountOf(const std::string& pw, std::string_view set) {
  return static_cast<std::size_t>(
      std::count_if(pw.begin(), pw.end(), [&](char c) { return set.find(c) != set.npos; }));
}

// The default options of the source, and the monitoring options, as the role specs build them.
PasswordOptions DefaultSpec() {
  // The counts 4 + 4 + 4 = 12 equal the minimum, so a 12-character password holds counted
  // characters only.
  PasswordOptions o;
  o.UpperCount = o.LowerCount = o.DigitCount = 4;
  o.MinLength = 12;
  o.MaxLength = 16;
  return o;
}
PasswordOptions MonitoringSpec() {
  PasswordOptions o;
  // With symbols off, only letters and digits remain; equal bounds fix the length at 32.
  o.Symbols = false;
  o.MinLength = o.MaxLength = 32;
  return o;
}

// One table row: the options, the expected inclusive byte-length range, the allowed bytes, and
// minimum counts in the order upper, lower, digits, symbols, extended.
struct Case {
  const char* name;
  PasswordOptions opts;
  std::size_t min_len, max_len;
  std::string allowed;  // every byte of a password is one of these (ASCII cases)
  std::size_t upper = 0, lower = 0, digits = 0, symbols = 0, extended = 0;
};

std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s.append(p);
  return s;
}

// Built from the generator's own class constants, so the expectations follow any change to them.
const std::string kAlnum = Cat({kUpperChars, kLowerChars, kDigitChars});
const std::string kStandard = Cat({kUpperChars, kLowerChars, kDigitChars, kSymbolChars});

std::vector<Case> AsciiCases() {
  std::vector<Case> cases;
  cases.push_back({"default spec", DefaultSpec(), 12, 16, kStandard, 4, 4, 4});
  cases.push_back({"monitoring", MonitoringSpec(), 32, 32, kAlnum});
  // Value-initialised options have both bounds 0 and no counts, so the length is exactly
  // kDefaultPasswordLength.
  cases.push_back({"base: length 0 is the default length",
                   {},
                   kDefaultPasswordLength,
                   kDefaultPasswordLength,
                   kStandard});
  {
    PasswordOptions o;
    o.MinLength = 20;
    // hi becomes max(20, 16, 0) = 20, so the length is fixed at 20.
    cases.push_back({"only a minimum", o, 20, 20, kStandard});
  }
  {
    PasswordOptions o;
    o.MaxLength = 8;
    // lo becomes min(16, 8) = 8.
    cases.push_back({"only a maximum below the default", o, 8, 8, kStandard});
  }
  {
    PasswordOptions o;
    o.MinLength = 2;
    o.MaxLength = 10;
    o.UpperCount = 3;
    o.LowerCount = 2;
    // The counts sum to 5, raising the minimum 2 to 5; the range 5..10 holds six lengths.
    cases.push_back({"minimum raised to the counts", o, 5, 10, kStandard, 3, 2});
  }
  {
    PasswordOptions o;
    o.UpperCount = o.LowerCount = o.DigitCount = 8;
    // With no bounds, counts summing to 24 exceed the default 16, so the length is 24.
    cases.push_back({"counts beyond the default length", o, 24, 24, kStandard, 8, 8, 8});
  }
  {
    PasswordOptions o;
    o.Letters = o.Digits = false;
    cases.push_back({"symbols only", o, 16, 16, std::string(kSymbolChars)});
  }
  {
    PasswordOptions o;
    o.ExtendedSymbols = true;
    o.ExtendedSymbolCount = 3;
    o.SymbolCount = 1;
    // Extended symbols must be switched on to enter the pool. The trailing numbers are the
    // minimums: symbols 1, extended 3.
    cases.push_back(
        {"extended symbols", o, 16, 16, Cat({kStandard, kExtendedSymbolChars}), 0, 0, 0, 1, 3});
  }
  {
    // Disabling every lower-case letter requires LowerCount 0, or MakePlan reports the class as
    // impossible. allowed is kStandard minus the disabled bytes.
    PasswordOptions o = DefaultSpec();
    o.DisabledChars = "abcdefghijklmnopqrstuvwxyz0O1l";
    o.LowerCount = 0;
    std::string allowed;
    for (char c : kStandard) {
      if (o.DisabledChars.find(c) == std::string::npos) allowed += c;
    }
    cases.push_back({"disabled characters", o, 12, 16, allowed, 4, 0, 4});
  }
  {
    PasswordOptions o;
    o.ExplicitChars = "xyz";
    o.MinLength = 6;
    o.MaxLength = 9;
    cases.push_back({"explicit set", o, 6, 9, "xyz"});
  }
  {
    PasswordOptions o;
    o.ExplicitChars = "aB3!";
    o.DisabledChars = "!";
    o.UpperCount = 2;
    // After ! is disabled the pool is aB3, and B is its only upper-case letter, so each password
    // holds at least two B.
    cases.push_back({"explicit set with a count and a disabled character", o, 16, 16, "aB3", 2});
  }
  return cases;
}

TEST(GeneratePasswords, HonoursClassesCountsAndLengths) {
  for (const auto& c : AsciiCases()) {
    SCOPED_TRACE(c.name);
    std::set<std::size_t> lengths;
    // 300 draws per case make it very unlikely that a range of up to six lengths misses one, which
    // the check after the loop relies on.
    for (int round = 0; round < 300; ++round) {
      auto pw = GeneratePassword(c.opts);
      ASSERT_TRUE(pw) << pw.error().Text();
      // size() counts bytes, which equals code points in these ASCII cases.
      lengths.insert(pw->size());
      ASSERT_GE(pw->size(), c.min_len);
      ASSERT_LE(pw->size(), c.max_len);
      for (char ch : *pw) ASSERT_NE(c.allowed.find(ch), std::string::npos) << "unexpected " << ch;
      EXPECT_GE(CountOf(*pw, kUpperChars), c.upper);
      EXPECT_GE(CountOf(*pw, kLowerChars), c.lower);
      EXPECT_GE(CountOf(*pw, kDigitChars), c.digits);
      EXPECT_GE(CountOf(*pw, kSymbolChars), c.symbols);
      EXPECT_GE(CountOf(*pw, kExtendedSymbolChars), c.extended);
    }
    EXPECT_EQ(lengths.size(), c.max_len - c.min_len + 1) << "every length in range occurs";
  }
}

TEST(GeneratePasswords, CountsCodePointsOfExplicitUtf8Characters) {
  PasswordOptions o;
  o.ExplicitChars = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91";  // é € 🔑
  o.MinLength = o.MaxLength = 10;
  auto pw = GeneratePassword(o);
  ASSERT_TRUE(pw) << pw.error().Text();
  std::size_t code_points = 0;
  // A byte not of the form 10xxxxxx starts a code point, so counting those bytes counts code
  // points.
  for (char b : *pw) code_points += (static_cast<unsigned char>(b) & 0xC0) != 0x80 ? 1 : 0;
  EXPECT_EQ(code_points, 10u);
  // Every explicit character takes at least two bytes, so ten of them need 20 or more.
  EXPECT_GE(pw->size(), 20u);
}

TEST(GeneratePasswords, NumberOfPasswords) {
  // Count 0 must yield one password, the same as Count 1.
  for (auto [count, want] :
       std::vector<std::pair<std::uint32_t, std::size_t>>{{0, 1}, {1, 1}, {5, 5}}) {
    PasswordOptions o = DefaultSpec();
    o.Count = count;
    auto pws = GeneratePasswords(o);
    ASSERT_TRUE(pws) << pws.error().Text();
    EXPECT_EQ(pws->size(), want) << "count " << count;
    // Distinctness is probabilistic, but for 12 to 16 characters drawn from the standard set a
    // repeat is negligible.
    EXPECT_EQ(std::set<std::string>(pws->begin(), pws->end()).size(), want) << "all distinct";
  }
}

TEST(GeneratePasswords, ImpossibleOptionsAreErrors) {
  struct Bad {
    const char* name;
    PasswordOptions opts;
  };
  std::vector<Bad> cases;
  auto add = [&](const char* name, auto edit) {
    PasswordOptions o;
    edit(o);
    cases.push_back({name, o});
  };
  // With no class on, the pool is empty.
  add("every class off", [](auto& o) { o.Letters = o.Digits = o.Symbols = false; });
  add("every usable character disabled", [](auto& o) {
    o.Letters = o.Symbols = false;
    // Only digits remain on and all of them are disabled, which again leaves an empty pool.
    o.DisabledChars = "0123456789";
  });
  add("explicit set entirely disabled", [](auto& o) {
    o.ExplicitChars = "ab";
    o.DisabledChars = "ba";
  });
  add("counts above the maximum length", [](auto& o) {
    o.UpperCount = 10;
    // The count sum of 10 exceeds the explicit maximum of 5.
    o.MaxLength = 5;
  });
  add("minimum above maximum", [](auto& o) {
    o.MinLength = 20;
    o.MaxLength = 10;
  });
  add("a count for a class switched off", [](auto& o) {
    o.Digits = false;
    // The digit count finds no digit in the pool, because Digits is off.
    o.DigitCount = 2;
  });
  add("a count for a class missing from the explicit set", [](auto& o) {
    o.ExplicitChars = "abc";
    o.UpperCount = 1;
  });
  add("a count for a fully disabled class", [](auto& o) {
    o.ExtendedSymbols = true;
    o.ExtendedSymbolCount = 1;
    o.DisabledChars = std::string(kExtendedSymbolChars);
  });
  add("invalid UTF-8 in the explicit set", [](auto& o) { o.ExplicitChars = "ab\xff"; });
  add("truncated UTF-8 in the disabled set", [](auto& o) { o.DisabledChars = "\xe2\x82"; });
  // With no maximum, hi becomes the minimum 1025, one above kMaxPasswordLength.
  add("length beyond the supported maximum", [](auto& o) { o.MinLength = kMaxPasswordLength + 1; });
  // Two counts of 0xFFFFFFFF sum past 32 bits; the 64-bit sum makes the length check fail instead
  // of wrapping.
  add("huge counts", [](auto& o) { o.UpperCount = o.LowerCount = 0xFFFFFFFFu; });
  add("too many passwords", [](auto& o) { o.Count = kMaxPasswordCount + 1; });
  for (const auto& c : cases) {
    auto pws = GeneratePasswords(c.opts);
    ASSERT_FALSE(pws) << c.name;
    // Every generator error, from validation or from the random source, carries this prefix.
    EXPECT_NE(pws.error().Text().find("password generator: "), std::string::npos)
        << c.name << ": " << pws.error().Text();
  }
}

TEST(GeneratePasswords, LeavesSharedOptionsUnchanged) {
  // One option set shared by many threads, as the role steps share a role's spec.
  const PasswordOptions shared = [] {
    PasswordOptions o = DefaultSpec();
    o.Count = 3;
    o.DisabledChars = "0O";
    return o;
  }();
  const PasswordOptions before = shared;
  // Four threads each run 200 batches against the same const options; operator== then shows no
  // field changed.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(GeneratePasswords(shared));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, before);
  // Bounds of 0 are resolved inside the plan only, so the options object keeps its zeros.
  const PasswordOptions zero_length{};
  ASSERT_TRUE(GeneratePassword(zero_length));
  EXPECT_EQ(zero_length.MinLength, 0u);
  EXPECT_EQ(zero_length.MaxLength, 0u);
}

TEST(GeneratePasswords, DrawsUniformlyAndWeighsDuplicates) {
  // "aab": a twice as often as b. 60000 draws: the expected shares within 2%.
  PasswordOptions o;
  // A pool of four entries with a listed twice gives expected shares of 1/2, 1/4 and 1/4; 60
  // passwords of 1000 characters give 60000 draws.
  o.ExplicitChars = "aabc";
  o.MinLength = o.MaxLength = 1000;
  o.Count = 60;
  auto pws = GeneratePasswords(o);
  ASSERT_TRUE(pws);
  std::map<char, double> seen;
  double total = 0;
  for (const auto& pw : *pws) {
    for (char c : pw) {
      seen[c] += 1;
      total += 1;
    }
  }
  // At 60000 draws the standard deviation of a share near 0.5 is about 0.002, so a tolerance of
  // 0.02 is ten of them, and a failure points at a biased draw rather than chance.
  EXPECT_NEAR(seen['a'] / total, 0.50, 0.02);
  EXPECT_NEAR(seen['b'] / total, 0.25, 0.02);
  EXPECT_NEAR(seen['c'] / total, 0.25, 0.02);
}

}  // namespace
}  // namespace varnhold::vault
