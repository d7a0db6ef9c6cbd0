/*
 * Reads and writes the licence date types declared in records.h, as plain text and as JSON
 * objects. Every text parse goes through ParseLayout, which walks a fixed token list (date, date
 * plus 24-hour time, or date plus 12-hour time), matches literals, digit runs and AM/PM in order,
 * and builds a UTC instant that chrono checks for impossible days. The JSON encoders always write
 * both "datetime" and "formatted", and the decoders read them through ReadDateObject, preferring
 * "datetime". Decoders parse into a copy and assign only on success, so a failed read leaves the
 * target as it was.
 */
#include "datasources/licenses/records.h"

#include <fmt/format.h>

#include <vector>

#include "codec/json_reader.h"
#include "codec/json_writer.h"
#include "codec/yaml.h"
#include "errs/errs.h"

namespace varnhold::licenses {
namespace {

using namespace std::chrono;

// The elements of the three layouts, read the way their reference layouts read them: "2006"
// four digits, "01" "02" "03" "04" "05" two digits, "15" one or two digits, "PM" AM or PM.
enum class Elem { kYear, kMonth, kDay, kHour24, kHour12, kMinute, kSecond, kPM, kLiteral };
// One step of a layout; for a literal, `text` is what the input must match, and for other elements
// it is only echoed in error messages.
struct Token {
  Elem elem;
  std::string_view text;  // as written in the layout
};

// Year takes exactly four digits, month and day exactly two, each separated by "-".
constexpr Token kDateTokens[] = {{Elem::kYear, "2006"},
                                 {Elem::kLiteral, "-"},
                                 {Elem::kMonth, "01"},
                                 {Elem::kLiteral, "-"},
                                 {Elem::kDay, "02"}};
constexpr Token kTime24Tokens[] = {{Elem::kLiteral, " "}, {Elem::kHour24, "15"},
                                   {Elem::kLiteral, ":"}, {Elem::kMinute, "04"},
                                   {Elem::kLiteral, ":"}, {Elem::kSecond, "05"}};
// Ends in " AM" or " PM" and has no seconds, so a time read this way always has second zero.
constexpr Token kTime12Tokens[] = {{Elem::kLiteral, " "}, {Elem::kHour12, "03"},
                                   {Elem::kLiteral, ":"}, {Elem::kMinute, "04"},
                                   {Elem::kLiteral, " "}, {Elem::kPM, "PM"}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Bounded echo of the input in error texts.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Input longer than 64 bytes is cut to its first 64 and marked with "...", so error texts stay
  // bounded.
  out.append(s.substr(0, 64));
  if (s.size() > 64) out += "...";
  out += '"';
  return out;
}

// `layout` appears only in error messages; `tokens` alone drives the matching, so the two must
// describe the same form.
Result<sys_seconds> ParseLayout(std::string_view text, std::string_view layout,
                                const std::vector<Token>& tokens) {
  const auto cannot = [&](std::string_view rest, std::string_view elem) {
    return Fail(Error::New(fmt::format("parsing time {} as \"{}\": cannot parse {} as \"{}\"",
                                       Quote(text), layout, Quote(rest), elem)));
  };
  const auto range = [&](std::string_view what) {
    return Fail(Error::New(fmt::format("parsing time {}: {} out of range", Quote(text), what)));
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Stays -1 for layouts without an AM/PM token, so the 12-hour adjustment below is skipped.
  int pm = -1;  // -1 none, 0 AM, 1 PM
  std::string_view rest = text;
  for (const Token& t : tokens) {
    if (t.elem == Elem::kLiteral) {
      // Literals must match exactly: for "2024-5-01", month needs two digits but "5-" gives one,
      // and "2024-05-01T00:00:00Z" fails at the "T".
      if (rest.substr(0, t.text.size()) != t.text) return cannot(rest, t.text);
      rest.remove_prefix(t.text.size());
      continue;
    }
    if (t.elem == Elem::kPM) {
      // Only upper-case markers are accepted, so "01:45 pm" fails here.
      if (rest.size() < 2 || (rest.substr(0, 2) != "AM" && rest.substr(0, 2) != "PM")) {
        return cannot(rest, t.text);
      }
      pm = rest[0] == 'P' ? 1 : 0;
      rest.remove_prefix(2);
      continue;
    }
    // The scan stops at the width, so "20245-..." reads year 2024 and then fails the "-" literal
    // on "5".
    std::size_t width = t.elem == Elem::kYear ? 4 : 2;
    std::size_t n = 0;
    while (n < width && n < rest.size() && IsDigit(rest[n])) ++n;
    const bool flexible = t.elem == Elem::kHour24;
    // Only the 24-hour hour may be short: "9:05:07" gives n = 1 and is accepted as 9, while a
    // one-digit month or minute fails.
    if (n < width && !(flexible && n >= 1)) return cannot(rest, t.text);
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (rest[i] - '0');
    rest.remove_prefix(n);
    switch (t.elem) {
      case Elem::kYear:
        year = v;
        break;
      case Elem::kMonth:
        // Months are checked here because the year_month_day below needs a valid month; days are
        // left to ymd.ok().
        if (v < 1 || v > 12) return range("month");
        month = v;
        break;
      case Elem::kDay:
        day = v;
        break;
      case Elem::kHour24:
        if (v > 23) return range("hour");
        hour = v;
        break;
      case Elem::kHour12:
        // Accepts 0 to 12, so "13:45 PM" fails with "hour out of range".
        if (v > 12) return range("hour");
        hour = v;
        break;
      case Elem::kMinute:
        if (v > 59) return range("minute");
        minute = v;
        break;
      case Elem::kSecond:
        if (v > 59) return range("second");
        second = v;
        break;
      default:
        break;
    }
  }
  // Anything left after the last token is refused, as with the trailing space in "2024-05-01 ".
  if (!rest.empty()) {
    return Fail(
        Error::New(fmt::format("parsing time {}: extra text: {}", Quote(text), Quote(rest))));
  }
  // Converts to 24-hour time: 01 PM becomes 13, 12 PM stays 12 (noon), and 12 AM becomes 0.
  if (pm == 1 && hour < 12) hour += 12;
  if (pm == 0 && hour == 12) hour = 0;
  const year_month_day ymd{std::chrono::year{year},
                           std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // This catches days the month lacks, such as "2023-02-29", while "2024-02-29" passes because
  // 2024 is a leap year.
  if (!ymd.ok()) return range("day");
  return sys_seconds{sys_days{ymd}} + hours{hour} + minutes{minute} + seconds{second};
}

// Each token list is built once, on first use, as a function-local static.
const std::vector<Token>& DateTokens() {
  static const std::vector<Token> t(std::begin(kDateTokens), std::end(kDateTokens));
  return t;
}
const std::vector<Token>& DateTime24Tokens() {
  static const std::vector<Token> t = [] {
    std::vector<Token> v(std::begin(kDateTokens), std::end(kDateTokens));
    v.insert(v.end(), std::begin(kTime24Tokens), std::end(kTime24Tokens));
    return v;
  }();
  return t;
}
const std::vector<Token>& DateTime12Tokens() {
  static const std::vector<Token> t = [] {
    std::vector<Token> v(std::begin(kDateTokens), std::end(kDateTokens));
    v.insert(v.end(), std::begin(kTime12Tokens), std::end(kTime12Tokens));
    return v;
  }();
  return t;
}

std::string DateText(sys_days d) {
  const year_month_day ymd{d};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

struct Clock {
  int h, m, s;
};
// Subtracting the floor to whole days, not a truncation, keeps the time of day non-negative even
// for instants before the epoch.
Clock ClockOf(sys_seconds t) {
  const auto since = t - floor<days>(t);
  const hh_mm_ss<seconds> hms{since};
  return {static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count())};
}

// The texts of a {"datetime": .., "formatted": ..} object, or the reason it is not one.
struct DateTexts {
  std::optional<std::string> datetime;
  std::optional<std::string> formatted;
};
// Every member must be a string, even one under an unknown key; PathScope adds that key to the
// error path. Unknown keys are otherwise ignored.
Result<DateTexts> ReadDateObject(codec::Value& in) {
  if (!in.is_object()) return Fail(codec::json_detail::WrongKind("object", in));
  DateTexts out;
  for (auto& [key, v] : in.as_object()) {
    if (!v.is_string()) {
      codec::json_detail::PathScope scope(key);
      return Fail(codec::json_detail::WrongKind("string", v));
    }
    if (key == "datetime") out.datetime = v.as_string();
    if (key == "formatted") out.formatted = v.as_string();
  }
  // Callers compare against this error by identity to tell "neither key" apart from parse
  // failures.
  if (!out.datetime && !out.formatted) return Fail(errs::ErrInvalidLicenseTime);
  return out;
}

}  // namespace

std::string MarshalText(const LicenseDate& v) { return DateText(v.Day); }

Status UnmarshalText(LicenseDate& v, std::string_view text) {
  // Empty text is a no-op, not an error, and leaves the previous value in place.
  if (text.empty()) return {};
  auto t = ParseLayout(text, kDateLayout, DateTokens());
  if (!t) return Fail(t.error());
  v.Day = floor<days>(*t);
  return {};
}

std::string MarshalText(const LicenseDateTime& v) {
  const Clock c = ClockOf(v.Time);
  return fmt::format("{} {:02d}:{:02d}:{:02d}", DateText(floor<days>(v.Time)), c.h, c.m, c.s);
}

Status UnmarshalText(LicenseDateTime& v, std::string_view text) {
  if (text.empty()) return {};
  auto t = ParseLayout(text, kDateTimeLayout, DateTime24Tokens());
  if (!t) return Fail(t.error());
  v.Time = *t;
  return {};
}

std::string Formatted12(const LicenseDateTime& v) {
  const Clock c = ClockOf(v.Time);
  // Maps hour 0 to 12 AM and 13 to 01 PM; seconds are dropped, so reading "formatted" back loses
  // them.
  const int h12 = c.h % 12 == 0 ? 12 : c.h % 12;
  return fmt::format("{} {:02d}:{:02d} {}", DateText(floor<days>(v.Time)), h12, c.m,
                     c.h < 12 ? "AM" : "PM");
}

// An absent date gives empty text; this is what becomes the empty XML attribute.
std::string MarshalText(const OptLicenseDate& v) { return v.Date ? MarshalText(*v.Date) : ""; }

Status UnmarshalText(OptLicenseDate& v, std::string_view text) {
  if (text.empty()) return {};
  // Parses into a copy so a failure leaves `v.Date` as it was.
  LicenseDate d = v.Date.value_or(LicenseDate{});
  if (auto st = UnmarshalText(d, text); !st) return st;
  v.Date = d;
  return {};
}

void EncodeJson(const LicenseDate& v, codec::JsonWriter& w) {
  // A date has only one text form, so both members carry the same string.
  const std::string text = MarshalText(v);
  w.StartObject();
  w.Key("datetime");
  w.String(text);
  w.Key("formatted");
  w.String(text);
  w.EndObject();
}

Status DecodeJson(LicenseDate& v, codec::Value& in) {
  if (in.is_null()) return {};
  auto texts = ReadDateObject(in);
  if (!texts) return Fail(texts.error());
  LicenseDate d = v;
  // A present "datetime" that fails to parse returns its error at once; "formatted" is never tried
  // as a fallback.
  if (texts->datetime) {
    if (auto st = UnmarshalText(d, *texts->datetime); !st) return st;
  } else if (auto st = UnmarshalText(d, *texts->formatted); !st) {
    return st;
  }
  v = d;
  return {};
}

void EncodeJson(const LicenseDateTime& v, codec::JsonWriter& w) {
  w.StartObject();
  w.Key("datetime");
  w.String(MarshalText(v));
  w.Key("formatted");
  w.String(Formatted12(v));
  w.EndObject();
}

Status DecodeJson(LicenseDateTime& v, codec::Value& in) {
  if (in.is_null()) return {};
  auto texts = ReadDateObject(in);
  if (!texts) return Fail(texts.error());
  if (texts->datetime) return UnmarshalText(v, *texts->datetime);
  // An empty "formatted" leaves the value unchanged, just as empty text does.
  if (texts->formatted->empty()) return {};
  auto t = ParseLayout(*texts->formatted, kDateTime12Layout, DateTime12Tokens());
  if (!t) return Fail(t.error());
  v.Time = *t;
  return {};
}

void EncodeJson(const OptLicenseDate& v, codec::JsonWriter& w) {
  if (v.Date) {
    EncodeJson(*v.Date, w);
  } else {
    w.Null();
  }
}

// Unlike the plain date decoders, which ignore null, null here resets the date to absent.
Status DecodeJson(OptLicenseDate& v, codec::Value& in) {
  if (in.is_null()) {
    v.Date.reset();
    return {};
  }
  LicenseDate d = v.Date.value_or(LicenseDate{});
  if (auto st = DecodeJson(d, in); !st) return st;
  v.Date = d;
  return {};
}

// YAML gets the plain date text rather than the two-member JSON object.
void EncodeYaml(const OptLicenseDate& v, codec::YamlWriter& w) {
  if (v.Date) {
    w.String(MarshalText(*v.Date));
  } else {
    w.Null();
  }
}

}  // namespace varnhold::licenses
