/*
 * Generates passwords in two stages. MakePlan turns the options into a Plan holding the UTF-8
 * pool, the per-class character lists and counts, the length bounds and the password count, or it
 * returns an error. OnePassword then draws each password from one RandomSource shared by the
 * batch. Every random choice (length, character, shuffle slot) goes through RandomSource::Below,
 * which turns buffered getrandom words into unbiased indices. Characters are picked as pointers
 * into the Plan, so the Plan must outlive the picks, and the text is joined only after every draw
 * has succeeded.
 */
#include "datasources/vault/source/password.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "metrics/metrics.h"

namespace varnhold::vault {
namespace {

// Random 32-bit words from getrandom, fetched in blocks. Wiped when dropped: the words decide
// the passwords.
class RandomSource {
 public:
  // OPENSSL_cleanse zeroes the whole buffer, including words not yet handed out, so unused
  // randomness does not remain in memory after the generator is gone.
  ~RandomSource() { OPENSSL_cleanse(buf_.data(), sizeof(buf_)); }

  Result<std::uint32_t> Word() {
    // pos_ starts at the buffer size, so the first call fills the buffer; after that, a refill
    // happens once every 64 words.
    if (pos_ == buf_.size()) {
      if (auto st = Refill(); !st) return Fail(st.error());
    }
    return buf_[pos_++];
  }

  // Uniform in [0, n), n > 0: words from the top partial range of 2^32 are drawn again.
  Result<std::uint32_t> Below(std::uint32_t n) {
    // Unsigned negation gives 2^32 - n, whose remainder by n equals 2^32 mod n. Words below it are
    // redrawn, so the accepted range holds a whole multiple of n values. Example n = 10: 2^32 mod
    // 10 = 6, so words 0 to 5 are redrawn and the other 4294967290 map evenly onto 0..9. For n = 1
    // the bound is 0 and every word is accepted.
    const std::uint32_t reject_from = static_cast<std::uint32_t>(-n) % n;  // 2^32 mod n
    while (true) {
      auto w = Word();
      if (!w) return w;
      if (*w >= reject_from) return *w % n;
    }
  }

 private:
  Status Refill() {
    auto* p = reinterpret_cast<unsigned char*>(buf_.data());
    std::size_t left = sizeof(buf_);
    while (left > 0) {
      // A short read only advances the pointer, and the loop keeps asking until all 256 bytes are
      // filled.
      ssize_t got = getrandom(p, left, 0);
      if (got < 0) {
        // A signal interrupting the call is not a failure; the read is simply retried.
        if (errno == EINTR) continue;
        return Fail(Error::New(
            fmt::format("password generator: reading the system random source failed: {}",
                        std::strerror(errno))));
      }
      p += got;
      left -= static_cast<std::size_t>(got);
    }
    // The position is reset only after a complete fill, so a partly filled buffer is never read; a
    // failed refill leaves pos_ at the end and the next Word tries again.
    pos_ = 0;
    return {};
  }

  std::array<std::uint32_t, 64> buf_{};
  std::size_t pos_ = buf_.size();
};

// Characters as their UTF-8 code points, one text each.
using Chars = std::vector<std::string>;

Result<Chars> SplitUtf8(std::string_view s, std::string_view what) {
  Chars out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xxxxxxx one byte, 110xxxxx two, 1110xxxx three,
    // 11110xxx four. A continuation byte or 0xF8..0xFF gives 0 and fails. Example 0xE2: 0xE2 >> 4
    // = 0xE, so three bytes.
    std::size_t len = b < 0x80           ? 1
                      : (b >> 5) == 0x6  ? 2
                      : (b >> 4) == 0xE  ? 3
                      : (b >> 3) == 0x1E ? 4
                                         : 0;
    // A sequence running past the end is rejected, as with a three-byte lead followed by only one
    // byte. Every following byte must have the form 10xxxxxx.
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (!ok) {
      return Fail(
          Error::New(fmt::format("password generator: the {} are not valid UTF-8 text", what)));
    }
    out.emplace_back(s.substr(i, len));
    i += len;
  }
  return out;
}

bool Contains(const Chars& set, const std::string& c) {
  return std::find(set.begin(), set.end(), c) != set.end();
}

// `from` without the disabled characters, and (when `pool` is given) only those in the pool.
Chars Usable(std::string_view from, const Chars& disabled, const Chars* pool) {
  Chars out;
  // Iterates bytes, not code points. Every class string is ASCII, so each byte is one character
  // and compares equal to the one-byte strings SplitUtf8 produces.
  for (char ch : from) {
    std::string c(1, ch);
    if (Contains(disabled, c)) continue;
    if (pool != nullptr && !Contains(*pool, c)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

// One class count: how many of its characters each password needs, and the class characters that
// survive the disabled list and the pool.
struct ClassNeed {
  std::string_view name;
  std::uint32_t count;
  Chars chars;
};

// Everything a generation needs, worked out once from the options.
struct Plan {
  Chars pool;
  std::vector<ClassNeed> needs;
  std::uint32_t min_len = 0;
  std::uint32_t max_len = 0;
  std::uint32_t count = 1;
};

Error Impossible(std::string_view why) {
  return Error::New(fmt::format("password generator: impossible options: {}", why));
}

Result<Plan> MakePlan(const PasswordOptions& o) {
  Plan plan;
  auto disabled = SplitUtf8(o.DisabledChars, "disabled characters");
  if (!disabled) return Fail(disabled.error());

  // Explicit characters keep their order and duplicates, so a character listed twice is drawn
  // twice as often. Only an exact code-point match in the disabled list drops one.
  if (!o.ExplicitChars.empty()) {
    auto explicit_chars = SplitUtf8(o.ExplicitChars, "explicit characters");
    if (!explicit_chars) return Fail(explicit_chars.error());
    for (auto& c : *explicit_chars) {
      if (!Contains(*disabled, c)) plan.pool.push_back(std::move(c));
    }
  } else {
    std::string classes;
    if (o.Letters) classes.append(kUpperChars).append(kLowerChars);
    if (o.Digits) classes.append(kDigitChars);
    if (o.Symbols) classes.append(kSymbolChars);
    if (o.ExtendedSymbols) classes.append(kExtendedSymbolChars);
    plan.pool = Usable(classes, *disabled, nullptr);
  }
  // Checked before the counts, so an empty pool is reported as such rather than as a class with no
  // usable characters.
  if (plan.pool.empty()) return Fail(Impossible("no character may be used"));

  const std::pair<std::string_view, std::pair<std::uint32_t, std::string_view>> classes[] = {
      {"upper-case letters", {o.UpperCount, kUpperChars}},
      {"lower-case letters", {o.LowerCount, kLowerChars}},
      {"digits", {o.DigitCount, kDigitChars}},
      {"symbols", {o.SymbolCount, kSymbolChars}},
      {"extended symbols", {o.ExtendedSymbolCount, kExtendedSymbolChars}},
  };
  // Summed in 64 bits so counts near 2^32 cannot wrap. Two counts of 0xFFFFFFFF sum to about
  // 8.6e9, which then fails the length limit.
  std::uint64_t counted = 0;
  for (const auto& [name, spec] : classes) {
    const auto [count, chars] = spec;
    if (count == 0) continue;
    // Class characters are filtered against the pool, so with an explicit pool only the class
    // members it lists can satisfy the count.
    ClassNeed need{name, count, Usable(chars, *disabled, &plan.pool)};
    if (need.chars.empty()) {
      return Fail(Impossible(fmt::format("{} {} are asked for but none may be used", count, name)));
    }
    counted += count;
    plan.needs.push_back(std::move(need));
  }

  std::uint64_t lo = o.MinLength;
  std::uint64_t hi = o.MaxLength;
  // Example with no bounds and counts 8, 8 and 8: counted is 24, so both bounds become max(16, 24)
  // = 24.
  if (lo == 0 && hi == 0) {
    lo = hi = std::max<std::uint64_t>(kDefaultPasswordLength, counted);
  } else if (lo == 0) {
    // With only a maximum set, MaxLength 8 gives min(16, 8) = 8, a fixed length.
    lo = std::min<std::uint64_t>(kDefaultPasswordLength, hi);
  } else if (hi == 0) {
    // With only a minimum set, MinLength 20 gives max(20, 16, 0) = 20.
    hi = std::max({lo, std::uint64_t{kDefaultPasswordLength}, counted});
  }
  if (lo > hi) {
    return Fail(Impossible(fmt::format("minimum length {} is above maximum length {}", lo, hi)));
  }
  if (counted > hi) {
    return Fail(Impossible(fmt::format(
        "the character counts add up to {}, above the maximum length {}", counted, hi)));
  }
  // Applied after the bound checks. A minimum of 2 with counts 3 + 2 and maximum 10 becomes the
  // range 5..10, so the filler loop in OnePassword always has room.
  lo = std::max(lo, counted);
  // Checked on hi after defaulting, so a huge minimum or huge counts are caught here. Because lo
  // <= hi <= 1024, both values fit the 32-bit Plan fields.
  if (hi > kMaxPasswordLength) {
    return Fail(Impossible(
        fmt::format("length {} is above the longest supported, {}", hi, kMaxPasswordLength)));
  }
  if (o.Count > kMaxPasswordCount) {
    return Fail(Impossible(
        fmt::format("{} passwords asked for, at most {} per call", o.Count, kMaxPasswordCount)));
  }
  plan.min_len = static_cast<std::uint32_t>(lo);
  plan.max_len = static_cast<std::uint32_t>(hi);
  // A Count of 0 yields one password.
  plan.count = std::max<std::uint32_t>(o.Count, 1);
  return plan;
}

// Picks one character of `set` uniformly.
Result<const std::string*> Pick(RandomSource& rnd, const Chars& set) {
  // set is never empty here, because MakePlan rejects an empty pool and any counted class without
  // characters.
  auto i = rnd.Below(static_cast<std::uint32_t>(set.size()));
  if (!i) return Fail(i.error());
  return &set[*i];
}

void Wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

Result<std::string> OnePassword(RandomSource& rnd, const Plan& plan) {
  // max - min + 1 is at least 1 because MakePlan ensures min <= max. Example range 12..16:
  // Below(5) adds 0..4 to 12.
  auto span = rnd.Below(plan.max_len - plan.min_len + 1);
  if (!span) return Fail(span.error());
  const std::uint32_t length = plan.min_len + *span;

  std::vector<const std::string*> picks;
  picks.reserve(length);
  // Counted characters come first. The length is at least their sum, so the pool loop only tops
  // up.
  for (const auto& need : plan.needs) {
    for (std::uint32_t k = 0; k < need.count; ++k) {
      auto c = Pick(rnd, need.chars);
      if (!c) return Fail(c.error());
      picks.push_back(*c);
    }
  }
  while (picks.size() < length) {
    auto c = Pick(rnd, plan.pool);
    if (!c) return Fail(c.error());
    picks.push_back(*c);
  }
  // Fisher-Yates, so the counted characters do not sit at the front.
  for (std::size_t i = picks.size(); i > 1; --i) {
    // Slot i-1 swaps with a uniform j in [0, i), itself included, which gives every ordering equal
    // probability.
    auto j = rnd.Below(static_cast<std::uint32_t>(i));
    if (!j) return Fail(j.error());
    std::swap(picks[i - 1], picks[*j]);
  }
  // Reserves four bytes per code point, the longest sequence SplitUtf8 accepts.
  std::string out;
  out.reserve(length * 4);
  for (const auto* c : picks) out += *c;
  return out;
}

}  // namespace

Result<std::vector<std::string>> GeneratePasswords(const PasswordOptions& opts) {
  auto plan = MakePlan(opts);
  if (!plan) return Fail(plan.error());
  // One RandomSource serves the whole batch and wipes its buffer when it goes out of scope on any
  // return.
  RandomSource rnd;
  std::vector<std::string> out;
  out.reserve(plan->count);
  for (std::uint32_t i = 0; i < plan->count; ++i) {
    auto pw = OnePassword(rnd, *plan);
    if (!pw) {
      // On a failed draw, the passwords already made are wiped before the vector is released, so
      // no partial batch is returned and no finished password stays in freed memory.
      for (auto& done : out) Wipe(done);
      return Fail(pw.error());
    }
    out.push_back(std::move(*pw));
  }
  // Counted only when the whole batch succeeded.
  metrics::CountGeneratedSecrets(out.size());
  return out;
}

Result<std::string> GeneratePassword(const PasswordOptions& opts) {
  // Works on a copy, so the caller's options, which other threads may share, stay untouched. Count
  // 1 guarantees front() exists.
  PasswordOptions one = opts;
  one.Count = 1;
  auto pws = GeneratePasswords(one);
  if (!pws) return Fail(pws.error());
  return std::move(pws->front());
}

}  // namespace varnhold::vault
