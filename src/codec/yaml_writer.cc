/*
 * Implements YamlWriter on top of libyaml's event emitter. Each public call becomes one or more
 * events, and Impl::Start emits the stream and document start lazily, just before the first node.
 * Strings are scanned to choose plain, literal or double-quoted style, and number texts are
 * rewritten so YAML 1.1 resolves them to the same kind. Output goes either to the caller's string
 * or to a buffer written to the descriptor once it reaches 64 KiB. The first failure is kept in
 * Impl::err; after it every node call does nothing, and Finish ends the document, flushes and
 * returns that error.
 */
#include <unistd.h>
#include <yaml.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "codec/json_utf8.h"
#include "codec/yaml.h"
#include "platform/write_all.h"

namespace varnhold::codec {
namespace {

// Output flushes once the buffer reaches this size, so one flush can carry a little more than 64
// KiB.
constexpr std::size_t kFdBufferSize = 64 * 1024;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True when a YAML 1.1 (or 1.2) reader would resolve the plain scalar s to something other
// than a string. Errs on the side of quoting: a needlessly quoted string still loads as the
// same string.
bool ResolvesToNonString(std::string_view s) {
  // An empty plain scalar loads as null, so it must be quoted.
  if (s.empty()) return true;
  // Every reserved word is at most 5 characters, so longer strings skip the lower-casing. The
  // match ignores case, so "YES" and "Off" are quoted too.
  if (s.size() <= 5) {
    static constexpr std::array<std::string_view, 10> kWords = {
        "y", "n", "yes", "no", "on", "off", "true", "false", "null", "~"};
    std::string lower = platform::AsciiLower(s);
    for (auto w : kWords) {
      if (lower == w) return true;
    }
    // The merge key and the value key have special meaning as plain scalars.
    if (s == "<<" || s == "=") return true;
  }
  // Numbers in every base and spelling, sexagesimals (1:20), .inf/.nan, timestamps
  // (2024-01-02, 2024-01-02 10:00:00 +1): all start with a digit or a dot after an optional
  // sign and use only this alphabet.
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // For example "-" alone, "+x" or "abc" stop here and stay plain.
  if (i >= s.size() || !(IsDigit(s[i]) || s[i] == '.')) return false;
  for (char c : s) {
    // "1.5", "0x1F" and "2024-01-02 10:00" pass and are quoted; "1/2" fails at the slash. "12
    // apples" passes and is quoted without need, which is harmless.
    if (!(IsAlnum(c) || c == '_' || c == ':' || c == '.' || c == '+' || c == '-' || c == ' ')) {
      return false;
    }
  }
  return true;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is invalid (overlong,
// surrogate, beyond U+10FFFF, truncated).
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t n;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    // n is the full sequence length, cp starts with the lead byte's payload bits, and min is the
    // smallest code point that needs n bytes. Anything below min is overlong: C0 80 decodes to 0,
    // which is under 0x80, and is rejected.
    n = 2, cp = c & 0x1Fu, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0Fu, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07u, min = 0x10000;
  } else {
    // A continuation byte used as a lead byte, or a byte F8 or above.
    return 0;
  }
  // Truncated: the sequence runs past the end of s. This check also keeps b(k) inside s for the
  // loop below.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3Fu);
  }
  // Rejects overlong forms, values past U+10FFFF and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

struct Scan {
  bool special = false;  // needs escapes: double-quoted
  bool newline = false;  // multi-line: a literal block if libyaml allows it
  bool invalid = false;  // invalid UTF-8: rewrite with U+FFFD first
};

Scan ScanString(std::string_view s) {
  Scan r;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // ASCII path. LF only marks the string as multi-line, while tab, CR, other C0 controls and DEL
    // force double quotes.
    if (c < 0x80) {
      if (c == '\n') {
        r.newline = true;
      } else if (c < 0x20 || c == 0x7F) {
        r.special = true;
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = DecodeUtf8(s, i, cp);
    // Each invalid byte is skipped on its own, and decoding resumes at the next byte.
    if (n == 0) {
      r.invalid = r.special = true;
      ++i;
      continue;
    }
    // C1 controls (NEL among them), the Unicode line/paragraph separators, BOM and
    // non-characters: YAML readers would fold, strip or reject them outside escapes.
    if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE ||
        cp == 0xFFFF) {
      // cp is at least 0x80 here, because multi-byte forms of ASCII fail as overlong, so the first
      // test covers only the C1 range 0x80 to 0x9F.
      r.special = true;
    }
    i += n;
  }
  return r;
}

// A JSON number text in the form YAML 1.1 resolves to the same kind: integers unchanged,
// anything with a fraction or exponent with "." in the mantissa and a signed exponent.
// Returns false when text is not a JSON number.
bool YamlNumber(std::string_view text, std::string& out) {
  // Accepts -?digits(.digits)?([eE][+-]?digits)? and nothing else; any other text returns false
  // and out is left unchanged.
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  std::size_t int_start = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  // No integer digits, as in "-" or ".5".
  if (i == int_start) return false;
  std::size_t mant_end = i;
  bool has_dot = false;
  if (i < text.size() && text[i] == '.') {
    has_dot = true;
    ++i;
    std::size_t f = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    // A dot with no digits after it, as in "1.".
    if (i == f) return false;
    mant_end = i;
  }
  // No exponent: integers and plain decimals such as "12" or "-0.5" are copied unchanged.
  if (i == text.size()) {
    out.assign(text);
    return true;
  }
  // Trailing text that does not start an exponent, as in "1x" or "1.5.2".
  if (text[i] != 'e' && text[i] != 'E') return false;
  char e = text[i++];
  char sign = '+';
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) sign = text[i++];
  std::size_t exp_start = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  // The exponent needs at least one digit and must end the text, so "1e" and "1e5x" are rejected.
  if (i == exp_start || i != text.size()) return false;
  // Worked example for "1e5": the mantissa "1" has no dot, so ".0" is added, then 'e', the default
  // '+' and "5", giving "1.0e+5". The exponent letter keeps its case.
  out.assign(text.substr(0, mant_end));
  if (!has_dot) out += ".0";
  out += e;
  out += sign;
  out.append(text.substr(exp_start));
  return true;
}

}  // namespace

// Holds the emitter and the output sink. A non-null out selects string mode; otherwise fd and buf
// are used.
struct YamlWriter::Impl {
  yaml_emitter_t emitter{};
  std::string* out = nullptr;
  int fd = -1;
  std::string buf;  // fd mode only
  // The first error only; Fail and FlushFd leave it alone once it is set.
  Error err;
  bool started = false;
  bool finished = false;
  // Set by scalars and by mapping or sequence starts, so Finish can write "null" for a writer that
  // wrote nothing.
  bool wrote_node = false;

  Impl() {
    yaml_emitter_initialize(&emitter);
    // Non-ASCII characters are written as they are, not as escapes.
    yaml_emitter_set_unicode(&emitter, 1);
    yaml_emitter_set_width(&emitter, -1);  // never fold long scalars
    yaml_emitter_set_indent(&emitter, 2);
    yaml_emitter_set_output(&emitter, &Impl::Output, this);
  }
  ~Impl() { yaml_emitter_delete(&emitter); }

  // libyaml's output callback. Returning 0 tells the emitter the write failed. String mode appends
  // directly, with no buffering.
  static int Output(void* data, unsigned char* bytes, std::size_t size) {
    auto* self = static_cast<Impl*>(data);
    const char* p = reinterpret_cast<const char*>(bytes);
    if (self->out != nullptr) {
      self->out->append(p, size);
      return 1;
    }
    self->buf.append(p, size);
    // The flush result becomes the callback's return value, so a failed descriptor write also
    // stops the emitter.
    if (self->buf.size() >= kFdBufferSize) return self->FlushFd() ? 1 : 0;
    return 1;
  }

  bool FlushFd() {
    Status st = platform::WriteAll(fd, buf);
    // The buffer is cleared even when the write fails, so that data is dropped, and the next flush
    // starts on fresh output.
    buf.clear();
    if (!st && !err) err = Error::New("yaml: write: " + st.error().Text());
    return st.has_value();
  }

  // Only the first failure is recorded. libyaml's own problem text is added when the emitter has
  // set one.
  void Fail(const char* what) {
    if (err) return;
    std::string text = "yaml: ";
    text += what;
    if (emitter.problem != nullptr) {
      text += ": ";
      text += emitter.problem;
    }
    err = Error::New(std::move(text));
  }

  void Emit(yaml_event_t& ev) {
    if (!yaml_emitter_emit(&emitter, &ev)) Fail("emitter error");
  }

  // Returns false after an error or after Finish, which is why every node call is ignored from
  // then on. The first successful call emits the stream start and an implicit document start, with
  // no "---".
  bool Start() {
    if (err || finished) return false;
    if (started) return true;
    started = true;
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    Emit(ev);
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    Emit(ev);
    return !err;
  }

  void Scalar(std::string_view s, yaml_scalar_style_t style) {
    if (!Start()) return;
    // libyaml takes the scalar length as an int.
    if (s.size() > static_cast<std::size_t>(INT_MAX)) {
      Fail("scalar too long");
      return;
    }
    // Set before the event is built. If building fails, err is set, so Finish skips the document
    // end anyway.
    wrote_node = true;
    yaml_event_t ev;
    // The cast is needed only because libyaml's initializer takes a non-const pointer.
    auto* text = reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.data()));
    // Both implicit flags are set, so no tag is written for any style.
    if (!yaml_scalar_event_initialize(&ev, nullptr, nullptr, text, static_cast<int>(s.size()), 1, 1,
                                      style)) {
      Fail("invalid scalar");
      return;
    }
    Emit(ev);
  }

  void Plain(std::string_view s) { Scalar(s, YAML_PLAIN_SCALAR_STYLE); }

  void String(std::string_view s) {
    Scan scan = ScanString(s);
    // Invalid UTF-8 is handled first. The repaired text is always double-quoted and is not scanned
    // again.
    if (scan.invalid) {
      std::string fixed = ReplaceInvalidUtf8(s);
      Scalar(fixed, YAML_DOUBLE_QUOTED_SCALAR_STYLE);
      return;
    }
    // Any style lets libyaml choose, and it still quotes text it cannot write plain.
    yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
    if (scan.special) {
      style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    } else if (scan.newline) {
      style = YAML_LITERAL_SCALAR_STYLE;  // libyaml falls back to double quotes if needed
    } else if (ResolvesToNonString(s)) {
      style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    }
    Scalar(s, style);
  }
};

YamlWriter::YamlWriter(std::string* out) : impl_(std::make_unique<Impl>()) { impl_->out = out; }

YamlWriter::YamlWriter(int fd) : impl_(std::make_unique<Impl>()) {
  impl_->fd = fd;
  // Reserves more than the threshold because Output appends a whole chunk before it checks the
  // size.
  impl_->buf.reserve(kFdBufferSize + 16 * 1024);
}

YamlWriter::~YamlWriter() = default;

void YamlWriter::Null() { impl_->Plain("null"); }
void YamlWriter::Bool(bool b) { impl_->Plain(b ? "true" : "false"); }

void YamlWriter::Int(std::int64_t i) {
  // 24 bytes holds any int64, including its minimum of 20 characters, so to_chars cannot run out
  // of room here.
  std::array<char, 24> b{};
  auto r = std::to_chars(b.data(), b.data() + b.size(), i);
  impl_->Plain(std::string_view(b.data(), static_cast<std::size_t>(r.ptr - b.data())));
}

void YamlWriter::Uint(std::uint64_t u) {
  std::array<char, 24> b{};
  auto r = std::to_chars(b.data(), b.data() + b.size(), u);
  impl_->Plain(std::string_view(b.data(), static_cast<std::size_t>(r.ptr - b.data())));
}

void YamlWriter::Float(double d) {
  // YAML 1.1 spellings of NaN and the infinities.
  if (std::isnan(d)) return impl_->Plain(".nan");
  if (std::isinf(d)) return impl_->Plain(d < 0 ? "-.inf" : ".inf");
  std::array<char, 32> b{};
  // Shortest round-trip text; 1e20 comes out as "1e+20", which YamlNumber turns into "1.0e+20".
  auto r = std::to_chars(b.data(), b.data() + b.size(), d);
  std::string_view text(b.data(), static_cast<std::size_t>(r.ptr - b.data()));
  std::string out;
  if (!YamlNumber(text, out)) out.assign(text);
  // For example, 100 prints as "100", passes through YamlNumber unchanged and becomes "100.0".
  // to_chars writes a lowercase 'e', so checking '.' and 'e' is enough.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";  // 100.0 stays a float
  impl_->Plain(out);
}

void YamlWriter::NumberText(std::string_view json_number) {
  std::string out;
  if (YamlNumber(json_number, out)) {
    impl_->Plain(out);
  } else {
    // Text that is not a JSON number, such as "NaN" or "0x1F", is written as a string, and
    // ResolvesToNonString quotes it if a reader would take it for a number.
    impl_->String(json_number);
  }
}

void YamlWriter::String(std::string_view s) { impl_->String(s); }

void YamlWriter::BeginMapping() {
  // Only the start events mark a node as written; the End calls do not set wrote_node.
  if (!impl_->Start()) return;
  impl_->wrote_node = true;
  yaml_event_t ev;
  yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_ANY_MAPPING_STYLE);
  impl_->Emit(ev);
}

void YamlWriter::EndMapping() {
  if (!impl_->Start()) return;
  yaml_event_t ev;
  yaml_mapping_end_event_initialize(&ev);
  impl_->Emit(ev);
}

void YamlWriter::BeginSequence() {
  if (!impl_->Start()) return;
  impl_->wrote_node = true;
  yaml_event_t ev;
  yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_ANY_SEQUENCE_STYLE);
  impl_->Emit(ev);
}

void YamlWriter::EndSequence() {
  if (!impl_->Start()) return;
  yaml_event_t ev;
  yaml_sequence_end_event_initialize(&ev);
  impl_->Emit(ev);
}

// Keys come out in the Object's own iteration order.
void YamlWriter::WriteObject(const Object& o) {
  BeginMapping();
  for (const auto& [k, v] : o) {
    String(k);
    WriteValue(v);
  }
  EndMapping();
}

void YamlWriter::WriteValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return Null();
    case Value::Kind::kBool:
      return Bool(v.as_bool());
    case Value::Kind::kNumber:
      return NumberText(v.as_number().text);
    case Value::Kind::kString:
      return String(v.as_string());
    case Value::Kind::kArray:
      BeginSequence();
      for (const auto& e : v.as_array()) WriteValue(e);
      return EndSequence();
    case Value::Kind::kObject:
      return WriteObject(v.as_object());
  }
}

// Ends the document with an implicit end (no "..."), emits the stream end and flushes libyaml.
// finished is set even after an error, so later calls do nothing and a second Finish returns the
// same error.
Status YamlWriter::Finish() {
  Impl& m = *impl_;
  if (!m.finished && !m.err) {
    // An empty writer still produces a valid document, "null".
    if (!m.wrote_node) Null();
    yaml_event_t ev;
    yaml_document_end_event_initialize(&ev, 1);
    m.Emit(ev);
    yaml_stream_end_event_initialize(&ev);
    m.Emit(ev);
    if (!m.err && !yaml_emitter_flush(&m.emitter)) m.Fail("flush");
  }
  m.finished = true;
  // Writes the rest of the buffer, which is under the threshold. This runs even after an error,
  // and FlushFd then keeps the earlier error.
  if (m.fd >= 0 && !m.buf.empty()) m.FlushFd();
  if (m.err) return Fail(m.err);
  return {};
}

}  // namespace varnhold::codec
