#include "codec/json_writer.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "codec/json_utf8.h"
#include "platform/write_all.h"

namespace varnhold::codec {

namespace {

// JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto digit = [&](std::size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

// Shortest text that reads back as `d`: plain decimals for 1e-6 <= |d| < 1e21, exponent form
// ("1e+21", "1e-7") outside that range.
std::string FormatDouble(double d) {
  char buf[64];
  const double a = std::fabs(d);
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (sci) {
    // "1e-07" -> "1e-7"
    auto e = s.find('e');
    if (e != std::string::npos && e + 3 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  return s;
}

// Bytes that strings must escape: the quote, the backslash and the control bytes 0x00-0x1F.
// The short forms where JSON has them, \u00XX (upper-case hex) for the rest; "/" and DEL pass.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Index of the first byte at or after `i` that must be escaped ('"', '\\', 0x00-0x1F), or the
// size of `s`: eight bytes at a time, since most strings need no escape at all.
std::size_t NextToEscape(std::string_view s, std::size_t i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // A byte below 0x20 has none of the bits 0xE0.
    if ((has_zero(w & (0xE0 * kOnes)) | has_zero(w ^ ('"' * kOnes)) |
         has_zero(w ^ ('\\' * kOnes))) != 0) {
      break;
    }
  }
  while (i < s.size() && kEscape[static_cast<unsigned char>(s[i])] == 0) ++i;
  return i;
}

// True when `s` is plain ASCII with nothing to escape, as nearly every key and value is: such a
// string is copied as it stands, with no UTF-8 check and no escape scan.
bool PlainAscii(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (((w & kHigh) | has_zero(w & (0xE0 * kOnes)) | has_zero(w ^ ('"' * kOnes)) |
         has_zero(w ^ ('\\' * kOnes))) != 0) {
      return false;
    }
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || kEscape[c] != 0) return false;
  }
  return true;
}

}  // namespace

// The emitter: commas, colons and, when indenting, a new line and two spaces per level before
// every member or item; empty containers stay "{}" and "[]".
struct JsonWriter::Impl {
  Impl(std::string* o, int f, bool ind) : out(o), fd(f), indent(ind) {
    buf.reserve(kChunkSize + kChunkSize / 4);
  }

  struct Level {
    bool in_array;
    std::size_t count;  // values written so far (an object counts keys and values)
  };

  void Fail(Error e) {
    if (!err) err = std::move(e);
  }

  void Drain() {
    const char* data = buf.data();
    std::size_t size = buf.size();
    if (out != nullptr) {
      out->append(data, size);
    } else if (!err) {
      if (Status st = platform::WriteAll(fd, std::string_view(data, size)); !st) {
        Fail(Error::New("json: writing output failed: " + st.error().Text()));
      }
    }
    buf.clear();
  }

  void NewLine() {
    buf += '\n';
    buf.append(2 * levels.size(), ' ');
  }

  // What goes before a value (or a key) at the current position. Every value passes here, so
  // this is also where the buffer goes out once it holds a chunk.
  void Prefix() {
    if (buf.size() >= kChunkSize) Drain();
    if (levels.empty()) return;
    Level& top = levels.back();
    if (!top.in_array && top.count % 2 == 1) {
      buf += indent ? ": " : ":";
    } else {
      if (top.count > 0) buf += ',';
      if (indent) NewLine();
    }
    ++top.count;
  }

  void Open(char c, bool in_array) {
    Prefix();
    buf += c;
    levels.push_back({in_array, 0});
  }

  void Close(char c) {
    if (levels.empty()) return;
    const bool empty = levels.back().count == 0;
    levels.pop_back();
    if (indent && !empty) NewLine();
    buf += c;
  }

  void Raw(std::string_view text) {
    Prefix();
    buf.append(text);
  }

  void PutString(std::string_view s) {
    if (PlainAscii(s)) {
      Prefix();
      buf += '"';
      buf.append(s);
      buf += '"';
      return;
    }
    std::string fixed;
    if (!ValidUtf8(s)) {
      fixed = ReplaceInvalidUtf8(s);
      s = fixed;
    }
    Prefix();
    buf += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = NextToEscape(s, 0); i < s.size(); i = NextToEscape(s, i + 1)) {
      const char e = kEscape[static_cast<unsigned char>(s[i])];
      buf.append(s.data() + run, i - run);
      run = i + 1;
      buf += '\\';
      buf += e;
      if (e == 'u') {
        static constexpr char kHex[] = "0123456789ABCDEF";
        const auto c = static_cast<unsigned char>(s[i]);
        buf += "00";
        buf += kHex[c >> 4];
        buf += kHex[c & 0xf];
      }
    }
    buf.append(s.data() + run, s.size() - run);
    buf += '"';
  }

  void PutNumber(std::string_view text) {
    if (!IsJsonNumber(text)) {
      Fail(Error::New("json: invalid number literal"));
      Raw("null");
      return;
    }
    Raw(text);
  }

  void PutScalar(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull:
        Raw("null");
        break;
      case Value::Kind::kBool:
        Raw(v.as_bool() ? "true" : "false");
        break;
      case Value::Kind::kNumber:
        PutNumber(v.as_number().text);
        break;
      case Value::Kind::kString:
        PutString(v.as_string());
        break;
      case Value::Kind::kArray:
      case Value::Kind::kObject:
        break;
    }
  }

  // Writes a Value tree with an explicit stack: nesting depth costs heap, not call stack.
  struct Frame {
    const Value* container;
    std::size_t next;
  };
  void PutValue(const Value& root) {
    std::vector<Frame>& stack = value_stack;  // kept between calls: most values are small
    stack.clear();
    auto open = [&](const Value& v) {
      if (v.is_array()) {
        Open('[', true);
        stack.push_back({&v, 0});
      } else if (v.is_object()) {
        Open('{', false);
        stack.push_back({&v, 0});
      } else {
        PutScalar(v);
      }
    };
    open(root);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.container->is_array()) {
        const Array& items = top.container->as_array();
        if (top.next == items.size()) {
          stack.pop_back();
          Close(']');
          continue;
        }
        open(items[top.next++]);
      } else {
        const Object& members = top.container->as_object();
        if (top.next == members.size()) {
          stack.pop_back();
          Close('}');
          continue;
        }
        const auto& m = *(members.begin() + static_cast<std::ptrdiff_t>(top.next++));
        PutString(m.first);
        open(m.second);
      }
    }
  }

  template <class I>
  void PutInteger(I i) {
    char text[24];
    auto res = std::to_chars(text, text + sizeof text, i);
    Raw(std::string_view(text, static_cast<std::size_t>(res.ptr - text)));
  }

  std::string* out;
  int fd;
  bool indent;
  Error err;
  std::string buf;
  std::vector<Level> levels;
  std::vector<Frame> value_stack;
};

JsonWriter::JsonWriter(std::string& out, bool indent)
    : impl_(std::make_unique<Impl>(&out, -1, indent)) {}
JsonWriter::JsonWriter(int fd, bool indent) : impl_(std::make_unique<Impl>(nullptr, fd, indent)) {}
JsonWriter::~JsonWriter() { impl_->Drain(); }

void JsonWriter::Null() { impl_->Raw("null"); }
void JsonWriter::Bool(bool b) { impl_->Raw(b ? "true" : "false"); }
void JsonWriter::Int(std::int64_t i) { impl_->PutInteger(i); }
void JsonWriter::Uint(std::uint64_t u) { impl_->PutInteger(u); }
void JsonWriter::Double(double d) {
  if (!std::isfinite(d)) {
    impl_->Fail(Error::New("json: unsupported value: not a finite number"));
    Null();
    return;
  }
  impl_->Raw(FormatDouble(d));
}
void JsonWriter::RawNumber(std::string_view text) { impl_->PutNumber(text); }
void JsonWriter::String(std::string_view s) { impl_->PutString(s); }
void JsonWriter::Key(std::string_view k) { impl_->PutString(k); }
void JsonWriter::StartObject() { impl_->Open('{', false); }
void JsonWriter::EndObject() { impl_->Close('}'); }
void JsonWriter::StartArray() { impl_->Open('[', true); }
void JsonWriter::EndArray() { impl_->Close(']'); }

void JsonWriter::Write(const Value& v) { impl_->PutValue(v); }

void JsonWriter::Write(const Object& o) {
  impl_->Open('{', false);
  for (const auto& [key, item] : o) {
    impl_->PutString(key);
    impl_->PutValue(item);
  }
  impl_->Close('}');
}

Status JsonWriter::Flush() {
  impl_->Drain();
  return status();
}

Status JsonWriter::status() const {
  if (impl_->err) return Fail(impl_->err);
  return {};
}

}  // namespace varnhold::codec
