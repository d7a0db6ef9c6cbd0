// Token self-renewal: the renewal loop, its stopper, and the expiry arithmetic.
#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <thread>

#include "codec/dump.h"
#include "codec/json.h"
#include "metrics/metrics.h"
#include "vaultapp/state.h"

namespace varnhold::vaultapp {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// Keeps a Vault token alive. A loop wakes once per renewal period, looks the token up, and works
// out from its expire_time and creation_ttl when renewal is due; it then renews the token or logs
// in again. Each start opens a new generation number and sets doRenew, and a loop runs only while
// both still match. StopRenew ends the loop by bumping the generation under the login lock,
// posting on isLooping and waiting on renewalStoppedChan, and only then revokes the token. The RFC
// 3339 parser, the formatters and the duration reader do integer calendar arithmetic for the
// expiry reckoning and the log entries.
const RE2& JsonStripStr() {
  static const RE2 re("^\"?(.*)\"?$");
  return re;
}

constexpr std::string_view kRfc3339Layout = "2006-01-02T15:04:05Z07:00";

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of the year. Worked check for
  // 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 -
  // 719468 gives 0.
  y -= m <= 2 ? 1 : 0;
  // This is floor division by 400, so years before year 0 still land in the correct 400-year era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly n ASCII digits at pos into out. It fails, leaving out untouched, when the text is
// too short or any character is not a digit, so callers may index up to pos+n after it succeeds.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::string Printable(std::string_view text) {
  constexpr std::size_t kMax = 64;
  std::string out(text.substr(0, kMax));
  if (text.size() > kMax) out += "...";
  return out;
}

struct Dhms {
  std::int64_t days;
  int hour, minute, second;
  std::int64_t nanos;
};

// Splits a time point into whole days since the epoch plus a time of day. Both divisions round
// toward minus infinity, so earlier times still give non-negative parts: ns = -1 gives secs -1 and
// frac 999999999, then days -1 and rem 86399, which is 23:59:59.999999999 of 1969-12-31.
Dhms Split(system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  std::int64_t frac = ns - secs * 1000000000;
  std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  std::int64_t rem = secs - days * 86400;
  return {days, static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60),
          static_cast<int>(rem % 60), frac};
}

// This is the inverse of DaysFromCivil: days are shifted to an era that starts on a March 1, the
// year and day within that era are found, and then the March-based month is mapped back to
// January-based.
std::string DateText(std::int64_t days) {
  // Civil date from days since 1970-01-01.
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2 ? 1 : 0;
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// Gives a dot and the nine-digit fraction with its trailing zeros removed, or nothing for zero.
// For example, 500000000 becomes ".5" and 250000000 becomes ".25".
std::string FractionText(std::int64_t nanos) {
  if (nanos == 0) return {};
  std::string f = fmt::format("{:09}", nanos);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return "." + f;
}

}  // namespace

// Accepts only YYYY-MM-DDTHH:MM:SS, then an optional fraction, then Z or ±HH:MM, with nothing
// after. Every failure gives the same error, with the text cut to 64 characters.
Result<system_clock::time_point> ParseRfc3339(std::string_view text) {
  auto fail = [&] {
    return Fail(Error::New(fmt::format("parsing time \"{}\" as \"{}\": cannot parse",
                                       Printable(text), kRfc3339Layout)));
  };
  int year, month, day, hour, minute, second;
  // The length check comes after the year's digits and before text[4] is read, so every
  // fixed-position read stays inside the text.
  if (!Digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day) || text[10] != 'T' ||
      !Digits(text, 11, 2, hour) || text[13] != ':' || !Digits(text, 14, 2, minute) ||
      text[16] != ':' || !Digits(text, 17, 2, second)) {
    return fail();
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The day is checked against the length of its month, with one more day for February in a leap
  // year, so 2023-02-29 is refused and 2024-02-29 is accepted.
  if (month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0) || hour > 23 || minute > 59 ||
      second > 59) {
    return fail();
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    // Fraction digits past the ninth are read but dropped. Padding then scales the value to
    // nanoseconds, so ".25" gives 25 followed by seven multiplications by 10, which is 250000000.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return fail();
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    // Digits reads pos+1 and pos+2 only if they exist. The bound on pos+3 then makes the colon
    // read safe, and the second Digits call covers pos+4 and pos+5.
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return fail();
    }
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail();
  }
  if (pos != text.size()) return fail();
  std::int64_t secs =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(secs) + nanoseconds(nanos)));
}

// Always writes the UTC offset as +00:00, with the fraction trimmed, so a round trip of
// "...13:45:00.500000000Z" gives "...13:45:00.5+00:00".
std::string FormatTimestamp(system_clock::time_point t) {
  Dhms s = Split(t);
  return fmt::format("{}T{:02}:{:02}:{:02}{}+00:00", DateText(s.days), s.hour, s.minute, s.second,
                     FractionText(s.nanos));
}

std::string FormatTime(system_clock::time_point t) {
  Dhms s = Split(t);
  return fmt::format("{} {:02}:{:02}:{:02}{} +0000 UTC", DateText(s.days), s.hour, s.minute,
                     s.second, FractionText(s.nanos));
}

// Picks the largest fitting unit and writes the remainder as a trimmed fraction. For example, 1500
// ns gives "1.5µs", 1500000 ns gives "1.5ms", 60 s gives "1m0s", and 90061 s gives "25h1m1s".
std::string FormatDuration(nanoseconds d) {
  if (d.count() == 0) return "0s";
  std::string sign = d.count() < 0 ? "-" : "";
  // The magnitude as unsigned, so the most negative value has one too.
  std::uint64_t ns = d.count() < 0 ? 0 - static_cast<std::uint64_t>(d.count())
                                   : static_cast<std::uint64_t>(d.count());
  if (ns < 1000000000) {
    if (ns < 1000) return fmt::format("{}{}ns", sign, ns);
    if (ns < 1000000) {
      // The sub-unit remainder is scaled to nine digits so that FractionText can trim it: 500 ns
      // in the µs branch becomes 500000000, which is ".5".
      std::string frac = FractionText(static_cast<std::int64_t>(ns % 1000 * 1000000));
      return fmt::format("{}{}{}µs", sign, ns / 1000, frac);
    }
    std::string frac = FractionText(static_cast<std::int64_t>(ns % 1000000 * 1000));
    return fmt::format("{}{}{}ms", sign, ns / 1000000, frac);
  }
  std::uint64_t secs = ns / 1000000000;
  std::string frac = FractionText(static_cast<std::int64_t>(ns % 1000000000));
  std::uint64_t h = secs / 3600, m = secs % 3600 / 60, sec = secs % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}{}s", sign, h, m, sec, frac);
  if (m > 0) return fmt::format("{}{}m{}{}s", sign, m, sec, frac);
  return fmt::format("{}{}{}s", sign, sec, frac);
}

namespace {

// "<number>s" read as a duration: digits with an optional fraction, no exponent.
Result<nanoseconds> ParseSeconds(std::string_view number) {
  auto fail = [&] {
    return Fail(Error::New(fmt::format("time: invalid duration \"{}s\"", Printable(number))));
  };
  std::string_view s = number;
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  std::size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  // A lone sign or a bare "." has neither part, so it is refused. "5." and ".5" are each accepted.
  if (whole.empty() && frac.empty()) return fail();
  auto all_digits = [](std::string_view t) {
    for (char c : t) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  // Anything else, including an exponent such as "1e3", is refused here.
  if (!all_digits(whole) || !all_digits(frac)) return fail();
  std::uint64_t secs = 0;
  if (!whole.empty()) {
    auto r = std::from_chars(whole.data(), whole.data() + whole.size(), secs);
    // 9223372036 s is the whole-second part of the largest int64 nanosecond count. Capping there
    // keeps secs*1e9 within uint64, and the check against INT64_MAX below catches the remaining
    // fractional overflow.
    if (r.ec != std::errc() || secs > 9223372036ULL) return fail();
  }
  std::uint64_t nanos = 0;
  // Always builds nine digits, padding with zeros and dropping digits past the ninth: "5" becomes
  // 500000000.
  for (std::size_t i = 0; i < 9; ++i) {
    nanos = nanos * 10 + (i < frac.size() ? static_cast<std::uint64_t>(frac[i] - '0') : 0);
  }
  std::uint64_t total = secs * 1000000000ULL + nanos;
  if (total > static_cast<std::uint64_t>(INT64_MAX)) return fail();
  auto v = static_cast<std::int64_t>(total);
  return nanoseconds(neg ? -v : v);
}

}  // namespace

// renewAfter is expiry minus the truncated product of the TTL in seconds and renewPartRemaining.
// For example, 3600 s at 0.25 gives 900 s before expiry, and 7 s at 0.1 gives 0.7, which truncates
// to 0. On any error, renewAfter keeps its default, which the tests expect to be the epoch, so the
// loop treats the token as due.
Expires getExpires(const std::optional<Secret>& secret, double renewPartRemaining) {
  Expires out;
  // A missing record, a missing key or a non-string value such as null all give ErrInvalidExpiry.
  // Because exp is non-null, the dereference of secret below is sound.
  const codec::Value* exp = secret ? secret->Data.Find("expire_time") : nullptr;
  if (exp == nullptr || !exp->is_string()) {
    out.err = ErrInvalidExpiry;
    return out;
  }
  std::string whole;
  // RE2's dot does not match a line break, so a full match fails for any expire_time that contains
  // one. Such text is refused as an invalid expiry before it is parsed.
  if (!RE2::FullMatch(exp->as_string(), JsonStripStr(), &whole)) {
    out.err = ErrInvalidExpiry;
    return out;
  }
  // The whole match is the whole text: decoded as the JSON string it would be when quoted.
  auto expiry = ParseRfc3339(exp->as_string());
  if (!expiry) {
    out.err = expiry.error();
    return out;
  }
  // The expiry is stored before the TTL checks, so a record with a bad or missing TTL still
  // carries its decoded expiry.
  out.expiry = *expiry;
  const codec::Value* ttl = secret->Data.Find("creation_ttl");
  if (ttl == nullptr || !ttl->is_number()) {
    out.err = ErrInvalidTtl;
    return out;
  }
  // The number's source text is parsed rather than a double, so "10.5" becomes exactly 10.5 s and
  // an exponent form is refused.
  auto parsed = ParseSeconds(ttl->as_number().text);
  if (!parsed) {
    out.err = parsed.error();
    return out;
  }
  out.ttl = *parsed;
  double cut = std::trunc(std::chrono::duration<double>(out.ttl).count() * renewPartRemaining);
  if (!(std::fabs(cut) < 9.2e9)) cut = 0;  // NaN or beyond any real TTL
  out.renewAfter = out.expiry - std::chrono::seconds(static_cast<std::int64_t>(cut));
  return out;
}

namespace {

// A lookup or renewal record as a debug entry shows it: tokens and accessors masked.
std::string DumpMasked(const std::optional<Secret>& secret) {
  // The masking works on a copy, so the caller's record keeps its real values. Only string values
  // under id and accessor are replaced.
  if (!secret) return codec::Dump(secret);
  Secret copy = *secret;
  for (const char* key : {"id", "accessor"}) {
    if (const codec::Value* v = copy.Data.Find(key); v && v->is_string()) {
      copy.Data.Set(key, Masked(v->as_string()));
    }
  }
  return codec::Dump(copy);
}

}  // namespace

// Runs ticks until the loop is no longer wanted, a stop is taken from isLooping, or a login
// reports it is not wanted. On every exit, including the early one, it posts renewalStoppedChan so
// that stopCheckAuthRenew's wait can end.
Status RenewLoop(const std::shared_ptr<Client::State>& stp, std::uint64_t gen) {
  Client::State& st = *stp;
  platform::Logger& log = st.Log();
  auto queues = st.CurrentQueues();
  auto handler = st.CurrentApi();
  if (!queues || !handler) return Fail(ErrNotSetup);
  const auto period = st.RenewalLoop();
  // Both conditions must hold. StopRenew clears doRenew and bumps renewGen, and a later start
  // bumps renewGen again, so a loop from an ended generation stays unwanted even after doRenew is
  // set to true once more.
  auto wanted = [&] { return st.doRenew.load() && st.renewGen.load() == gen; };
  const std::string period_text = FormatDuration(period);
  log.Debug("vaultapp.Client.checkAuthRenew: Initiating Vault auth renewal loop.");
  if (!wanted()) {
    log.Debug(
        "vaultapp.Client.checkAuthRenew: Self-renewal for Vault auth not enabled; "
        "skipping renewal.");
    queues->renewalStoppedChan->Post(true);
    return {};
  }
  auto next_tick = SteadyClock::now() + period;
  while (wanted()) {
    // Sleeps until the tick by waiting on the stop queue, so a stop posted mid-wait wakes the loop
    // at once instead of after the period.
    if (queues->isLooping->TakeUntil(next_tick)) {
      log.Debug(
          "vaultapp.Client.checkAuthRenew: Vault auth self-renewal stopped; leaving "
          "renewal loop.");
      // doRenew is cleared only when this loop is still current, so a stop taken late cannot
      // switch off a newer generation's renewal.
      if (st.renewGen.load() == gen) st.doRenew = false;
      break;
    }
    // A ticker drops the ticks it could not deliver.
    next_tick += period;
    // If a tick overran, for example a 350 ms lookup with a 100 ms period starting at T, the next
    // tick moves from T+200 ms to now plus 100 ms rather than firing at once.
    if (auto now = SteadyClock::now(); next_tick <= now) next_tick = now + period;

    auto lookup = handler->LookupSelf();
    std::optional<Secret> record;
    if (!lookup) {
      log.Err(
          "vaultapp.Client.checkAuthRenew: Received error when fetching self token for "
          "Vault: {}",
          lookup.error().Text());
      // Only a refusal says that the token is gone. A time-out or a 5xx says nothing about it:
      // logging in again would leave it valid beside a new one, at every tick of an outage.
      if (ResponseStatus(lookup.error()) != 403) {
        log.Warning(
            "vaultapp.Client.checkAuthRenew: Vault token lookup failed; keeping the token and "
            "checking again in {}.",
            period_text);
        continue;
      }
    } else {
      // After a 403, record stays empty. getExpires then errors and leaves renewAfter at its
      // default, so the tick treats renewal as due, and TokenIsRenewable decides between renewing
      // and logging in.
      record = std::move(*lookup);
    }
    // This is the share of the TTL, counted back from expiry, during which renewal is due. For
    // example, 0.25 of 3600 s makes the last 900 s due.
    double part = st.Creds().RenewPeriod.value_or(kDefaultRenewPeriod);
    Expires ex = getExpires(record, part);
    if (!ex.err) metrics::SetVaultTokenExpiry(ex.expiry);
    if (ex.err) {
      log.Err(
          "vaultapp.Client.checkAuthRenew: Received error when parsing out expires, ttl, "
          "and renewAfter for Vault: {}",
          ex.err.Text());
    }
    bool can_renew = false;
    if (auto r = TokenIsRenewable(record); !r) {
      log.Err(
          "vaultapp.Client.checkAuthRenew: Received error when checking if Vault "
          "self-token is renewable: {}",
          r.error().Text());
    } else {
      can_renew = *r;
    }
    auto now = system_clock::now();
    // With an errored Expires, renewAfter stays at its default, so this branch is taken at every
    // tick until the record reads cleanly.
    if (now > ex.renewAfter) {
      log.Info(
          "vaultapp.Client.checkAuthRenew: Vault self-renewal triggered by renewal "
          "period/ratio. ");
      if (log.Enabled(platform::Level::kDebug)) {
        log.Debug(
            "vaultapp.Client.checkAuthRenew: Checking/renewing auth:\n\tcanRenew: {}\n\tcurrent "
            "time: {} ({})\n\trenewAfter: {} ({})\n\texpiry: {}\n\tttl: {}",
            can_renew, FormatTime(now), FormatTimestamp(now), FormatTime(ex.renewAfter),
            FormatTimestamp(ex.renewAfter), FormatTime(ex.expiry), FormatDuration(ex.ttl));
        log.Debug(
            "vaultapp.Client.checkAuthRenew: Vault self-renewal current (old) token "
            "auth:\n{}",
            DumpMasked(record));
      }
      // A stop may have come while this tick waited on Vault: then neither renew nor log in.
      if (!wanted()) break;
      bool renewed_ok = true;
      if (can_renew) {
        log.Debug(
            "vaultapp.Client.checkAuthRenew: Current Vault token is renewable; renewing "
            "for {}.",
            FormatDuration(ex.ttl));
        // The increment asked for is the creation TTL cut to whole seconds, so 10.5 s requests 10.
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(ex.ttl).count();
        auto renewed = handler->RenewSelf(secs);
        metrics::CountVaultRenewal(renewed.has_value());
        std::optional<Secret> renewal;
        if (!renewed) {
          renewed_ok = false;
          log.Err(
              "vaultapp.Client.checkAuthRenew: Received error when renewing current Vault "
              "token: {}",
              renewed.error().Text());
        } else {
          renewal = std::move(*renewed);
        }
        if (log.Enabled(platform::Level::kDebug)) {
          log.Debug("vaultapp.Client.checkAuthRenew: Renewed Vault token:\n{}",
                    DumpMasked(renewal));
        }
      } else {
        log.Debug(
            "vaultapp.Client.checkAuthRenew: Current Vault token is non-renewable; "
            "regenerating/re-authenticating.");
        // Asked again under the login lock: a stop that took the lock first (and may have
        // revoked the token already) must not be followed by a login nobody revokes.
        if (auto a = AuthState(st, wanted); !a) {
          // The loop ends without counting this as a failure. The break still reaches the
          // end-of-loop post.
          if (a.error() == ErrLoginNotWanted) break;
          renewed_ok = false;
          log.Err(
              "vaultapp.Client.checkAuthRenew: Received error when regenerating Vault token "
              "(as the current/old one is unable to be renewed): {}",
              a.error().Text());
        }
      }
      if (renewed_ok) {
        log.Info("vaultapp.Client.checkAuthRenew: Vault auth self-renewal successfully completed.");
      } else {
        log.Warning(
            "vaultapp.Client.checkAuthRenew: Vault auth self-renewal failed; trying again "
            "in {}.",
            period_text);
      }
      log.Debug("vaultapp.Client.checkAuthRenew: Vault self-renewal complete; sleeping for {}.",
                period_text);
    } else {
      log.Debug("vaultapp.Client.checkAuthRenew: Vault self-renewal not due; sleeping for {}.",
                period_text);
    }
  }
  log.Debug("vaultapp.Client.checkAuthRenew: Vault auth self-renewal loop ended.");
  queues->renewalStoppedChan->Post(true);
  return {};
}

// Reuses the current generation without bumping it, so the loop runs only if a start has already
// set doRenew and no stop has followed.
Status Client::checkAuthRenew() { return RenewLoop(state_, state_->renewGen.load()); }

namespace {

// A new generation of renewal on the current queues, with stale signals of an earlier one
// (a stop request the loop never took, an end reported after a stop's time-out) dropped.
Result<std::uint64_t> BeginRenewal(Client::State& st) {
  auto queues = st.CurrentQueues();
  if (!queues || !st.CurrentApi()) return Fail(ErrNotSetup);
  // The queues are drained before the generation is bumped, so a stop request or an end report
  // left over from an earlier run cannot end this run or satisfy a later stop.
  queues->isLooping->TryTake();
  queues->renewalStoppedChan->TryTake();
  std::uint64_t gen = ++st.renewGen;
  st.doRenew = true;
  return gen;
}

}  // namespace

// Blocks the calling thread for the loop's whole life and returns the loop's status once a stop
// ends it.
Status Client::StartRenew() {
  auto gen = BeginRenewal(*state_);
  if (!gen) {
    log().Err("vaultapp.Client.StartRenew: Received error when starting self-renewal: {}",
              gen.error().Text());
    return Fail(gen.error());
  }
  log().Info("vaultapp.Client.StartRenew: Started Vault automatic auth self-renewal.");
  auto st = RenewLoop(state_, *gen);
  if (st) {
    log().Info(
        "vaultapp.Client.StartRenew: (post-blocking) Stopped Vault automatic auth "
        "self-renewal.");
  }
  return st;
}

Status Client::StartRenewAsync() {
  auto gen = BeginRenewal(*state_);
  if (!gen) {
    log().Err("vaultapp.Client.StartRenewAsync: Received error when starting self-renewal: {}",
              gen.error().Text());
    return Fail(gen.error());
  }
  log().Info(
      "vaultapp.Client.StartRenewAsync: Started Vault automatic auth self-renewal "
      "(non-blocking).");
  // The thread's copy of the shared state pointer keeps the state alive for as long as the
  // detached loop runs.
  std::thread([state = state_, g = *gen] { (void)RenewLoop(state, g); }).detach();
  log().Info(
      "vaultapp.Client.StartRenewAsync: Started Vault automatic auth self-renewal in "
      "background. Call StopRenew to stop.");
  return {};
}

// Posts the stop and then waits for the loop's end report in slices of one second, up to the
// timeout. stopComplete is posted whether the loop ended or the wait timed out.
void Client::stopCheckAuthRenew(std::chrono::milliseconds timeout) {
  auto queues = state_->CurrentQueues();
  if (!queues) return;
  log().Debug("vaultapp.Client.stopCheckAuthRenew: waiting for Vault renewal to end; timeout: {}",
              FormatDuration(timeout));
  const auto deadline = SteadyClock::now() + timeout;
  auto next_tick = SteadyClock::now() + std::chrono::seconds(1);
  queues->isLooping->Post(false);
  int count = 0;
  while (true) {
    log().Debug("vaultapp.Client.stopCheckAuthRenew: Entering loop #{}.", count);
    // Each wait ends at the next one-second mark or at the deadline, whichever comes first. This
    // gives a progress entry per second without overshooting the timeout.
    if (queues->renewalStoppedChan->TakeUntil(std::min(next_tick, deadline))) {
      log().Debug(
          "vaultapp.Client.stopCheckAuthRenew: The Vault self-renewer has cleanly "
          "shutdown/stopped.");
      break;
    }
    if (SteadyClock::now() >= deadline) {
      log().Warning(
          "vaultapp.Client.stopCheckAuthRenew: The Vault self-renewal shutdown has "
          "reached timeout. Destructively tearing down. TOO BAD LOL MEMORY LEAKS");
      break;
    }
    log().Debug(
        "vaultapp.Client.stopCheckAuthRenew: The Vault self-renewal is still running; "
        "waiting another second.");
    ++count;
    next_tick += std::chrono::seconds(1);
  }
  queues->stopComplete->Post(true);
  log().Debug("vaultapp.Client.stopCheckAuthRenew: Exited loop at #{}.", count);
}

// The order matters: the flags change under the lock, then the loop is stopped, and only then is
// the token revoked. This way no renewal or login races the revocation.
Status Client::StopRenew() {
  auto queues = state_->CurrentQueues();
  if (!queues) {
    log().Err("vaultapp.Client.StopRenew: Received error when stopping self-renewal: {}",
              ErrNotSetup.Text());
    return Fail(ErrNotSetup);
  }
  const auto timeout = state_->StopTimeout();
  log().Debug(
      "vaultapp.Client.StopRenew: Waiting for up to {} for Vault self-renewal to stop "
      "cleanly (if running)...",
      FormatDuration(timeout));
  {
    // Under the login lock: a login in progress ends first; none starts after this.
    std::lock_guard lock(state_->login_mu);
    state_->stopping = true;
    state_->doRenew = false;
    // Whatever loop runs now belongs to an ended generation: it will not renew or log in
    // again, even when it outlives the wait below.
    ++state_->renewGen;
  }
  stopCheckAuthRenew(timeout);
  // Posted by the stopper before it returned; the bound only guards a closed queue's race.
  (void)queues->stopComplete->TakeFor(timeout);
  log().Info("vaultapp.Client.StopRenew: Vault self-renewal is now stopped.");
  // If revocation fails, the error is returned before isSetup is cleared or revokeChan is posted,
  // so the client stays set up and a later stop can retry.
  if (auto st = revoke(); !st) return st;
  log().Info("vaultapp.Client.StopRenew: Vault datasource now inactive.");
  state_->isSetup = false;
  // revokeChan is posted only after a successful revocation, with true.
  queues->revokeChan->Post(true);
  return {};
}

}  // namespace varnhold::vaultapp
