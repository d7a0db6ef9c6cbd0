#include "codec/json_writer.h"

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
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

// Strings are checked 16 bytes at a time, since most need no escape at all.
constexpr std::size_t kBlock = 16;

// Bit i is set when byte i of the 16 at `p` must be escaped ('"', '\\', 0x00-0x1F) or, with
// `non_ascii`, when it is 0x80 or above.
inline unsigned StopMask(const char* p, bool non_ascii) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  // A signed compare takes 0x80-0xFF (negative) with 0x00-0x1F; a byte below 0x20 alone has none
  // of the bits 0xE0.
  const __m128i low = non_ascii
                          ? _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))
                          : _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xE0))),
                                           _mm_setzero_si128());
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), low)));
#else
  unsigned mask = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (kEscape[c] != 0 || (non_ascii && c >= 0x80)) mask |= 1u << i;
  }
  return mask;
#endif
}

// Index of the first byte at or after `i` that must be escaped ('"', '\\', 0x00-0x1F), or the
// size of `s`.
std::size_t NextToEscape(std::string_view s, std::size_t i) {
  for (; i + kBlock <= s.size(); i += kBlock) {
    if (const unsigned mask = StopMask(s.data() + i, false); mask != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(mask));
    }
  }
  while (i < s.size() && kEscape[static_cast<unsigned char>(s[i])] == 0) ++i;
  return i;
}

// Copies `s` to `dst` while checking that it is plain ASCII with nothing to escape, as nearly
// every key and value is: such a string goes out as it stands, in one pass with no UTF-8 check
// and no escape scan. `dst` has room for s.size() + kBlock bytes: the bytes after the string are
// scratch for the caller to overwrite. False at the first block with a byte that needs a closer
// look; what was copied by then is scratch too.
bool CopyPlainAscii(std::string_view s, char* dst) {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n < kBlock) {
    // Short (most keys): through a block padded with a plain byte, filled by two overlapping
    // copies of a fixed size, which compile to plain loads and stores (a copy of a variable
    // size is a call into the C library). An empty view may have no data pointer at all.
    char block[kBlock];
    std::memset(block, 'a', kBlock);
    if (n >= 8) {
      std::memcpy(block, p, 8);
      std::memcpy(block + n - 8, p + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(block, p, 4);
      std::memcpy(block + n - 4, p + n - 4, 4);
    } else if (n != 0) {
      block[0] = p[0];
      block[n / 2] = p[n / 2];
      block[n - 1] = p[n - 1];
    }
    if (StopMask(block, true) != 0) return false;
    std::memcpy(dst, block, kBlock);
    return true;
  }
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    if (StopMask(p + i, true) != 0) return false;
    std::memcpy(dst + i, p + i, kBlock);
  }
  if (i < n) {
    // The last block overlaps bytes already checked.
    if (StopMask(p + n - kBlock, true) != 0) return false;
    std::memcpy(dst + n - kBlock, p + n - kBlock, kBlock);
  }
  return true;
}

}  // namespace

// The emitter: commas, colons and, when indenting, a new line and two spaces per level before
// every member or item; empty containers stay "{}" and "[]".
//
// The output is assembled in a plain byte buffer: each step asks for room for everything it may
// write (Room) and then stores through a pointer, instead of appending piece by piece.
struct JsonWriter::Impl {
  Impl(std::string* o, int f, bool ind)
      : out(o), fd(f), indent(ind), cap(kChunkSize + kChunkSize / 4), data(new char[cap]) {}

  struct Level {
    bool in_array;
    std::size_t count;  // values written so far (an object counts keys and values)
  };

  void Fail(Error e) {
    if (!err) err = std::move(e);
  }

  void Drain() {
    if (out != nullptr) {
      out->append(data.get(), len);
    } else if (!err) {
      if (Status st = platform::WriteAll(fd, std::string_view(data.get(), len)); !st) {
        Fail(Error::New("json: writing output failed: " + st.error().Text()));
      }
    }
    len = 0;
  }

  // Where the next `n` bytes go; the caller stores them and moves `len` on (Advance).
  char* Room(std::size_t n) {
    if (cap - len < n) Grow(n);
    return data.get() + len;
  }
  void Advance(const char* end) { len = static_cast<std::size_t>(end - data.get()); }

  // Only a single string longer than the free room gets here: the buffer grows to hold it.
  void Grow(std::size_t n) {
    const std::size_t want = std::max(2 * cap, len + n);
    std::unique_ptr<char[]> bigger(new char[want]);
    std::memcpy(bigger.get(), data.get(), len);
    data = std::move(bigger);
    cap = want;
  }

  void Append(std::string_view text) {
    char* p = Room(text.size());
    std::memcpy(p, text.data(), text.size());
    Advance(p + text.size());
  }

  // A new line and the indentation of the current depth. Needs room for 1 + 2 * levels.size()
  // bytes plus kBlock of scratch: the spaces go in whole blocks.
  char* NewLineAt(char* p) const {
    static constexpr char kSpaces[kBlock + 1] = "                ";
    *p++ = '\n';
    const std::size_t spaces = 2 * levels.size();
    for (std::size_t k = 0; k < spaces; k += kBlock) std::memcpy(p + k, kSpaces, kBlock);
    return p + spaces;
  }

  // What goes before a value (or a key) at the current position. Every value passes here, so
  // this is also where the buffer goes out once it holds a chunk.
  void Prefix() {
    if (len >= kChunkSize) Drain();
    if (levels.empty()) return;
    Level& top = levels.back();
    char* p = Room(2 + 2 * levels.size() + kBlock);
    if (!top.in_array && top.count % 2 == 1) {
      *p++ = ':';
      if (indent) *p++ = ' ';
    } else {
      if (top.count > 0) *p++ = ',';
      if (indent) p = NewLineAt(p);
    }
    Advance(p);
    ++top.count;
  }

  void Open(char c, bool in_array) {
    Prefix();
    *Room(1) = c;
    ++len;
    levels.push_back({in_array, 0});
  }

  void Close(char c) {
    if (levels.empty()) return;
    const bool empty = levels.back().count == 0;
    levels.pop_back();
    char* p = Room(2 + 2 * levels.size() + kBlock);
    if (indent && !empty) p = NewLineAt(p);
    *p++ = c;
    Advance(p);
  }

  void Raw(std::string_view text) {
    Prefix();
    Append(text);
  }

  void PutString(std::string_view s) {
    Prefix();
    char* p = Room(s.size() + 2 + kBlock);
    *p = '"';
    if (CopyPlainAscii(s, p + 1)) {
      p[s.size() + 1] = '"';
      Advance(p + s.size() + 2);
      return;
    }
    ++len;  // the opening quote
    std::string fixed;
    if (!ValidUtf8(s)) {
      fixed = ReplaceInvalidUtf8(s);
      s = fixed;
    }
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = NextToEscape(s, 0); i < s.size(); i = NextToEscape(s, i + 1)) {
      const char e = kEscape[static_cast<unsigned char>(s[i])];
      Append(s.substr(run, i - run));
      run = i + 1;
      char* q = Room(6);
      *q++ = '\\';
      *q++ = e;
      if (e == 'u') {
        static constexpr char kHex[] = "0123456789ABCDEF";
        const auto c = static_cast<unsigned char>(s[i]);
        *q++ = '0';
        *q++ = '0';
        *q++ = kHex[c >> 4];
        *q++ = kHex[c & 0xf];
      }
      Advance(q);
    }
    Append(s.substr(run));
    *Room(1) = '"';
    ++len;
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
    Prefix();
    constexpr std::size_t kDigits = 24;  // a sign and the 20 digits of the largest 64-bit value
    char* p = Room(kDigits);
    Advance(std::to_chars(p, p + kDigits, i).ptr);
  }

  std::string* out;
  int fd;
  bool indent;
  Error err;
  std::size_t cap;
  std::size_t len = 0;
  std::unique_ptr<char[]> data;  // len bytes of output, room for cap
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
