#include "codec/json_reader.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "codec/json_utf8.h"
#include "platform/memory.h"

// Fast scans for the reader, which otherwise goes byte by byte, and the stream of a text that is
// parsed in place.
namespace varnhold::codec::scan {

inline bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The length of the run from `p` on that a string copies as it stands: up to '"', '\\' or a
// byte below 0x20 (NUL included), eight bytes at a time.
inline std::size_t UnescapedRunLength(const char* const start, const char* end) {
  const char* p = start;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // '"', '\\' and the bytes below 0x20 (none of the bits 0xE0).
    if ((has_zero(w & (0xE0 * kOnes)) | has_zero(w ^ ('"' * kOnes)) |
         has_zero(w ^ ('\\' * kOnes))) != 0) {
      break;
    }
  }
  while (p != end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return static_cast<std::size_t>(p - start);
}

// The length of the whitespace from `p` on. Pretty-printed answers are a third whitespace (a new
// line, then the indentation): runs are skipped sixteen bytes at a time where the machine can;
// most gaps are empty or one space (after a colon) and get no vector work.
inline std::size_t WhitespaceLength(const char* const start, const char* end) {
  const char* p = start;
  const auto length = [&p, start] { return static_cast<std::size_t>(p - start); };
  for (int i = 0; i < 2; ++i) {
    if (p == end || !IsSpace(*p)) return length();
    ++p;
  }
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' '), nl = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'),
                tab = _mm_set1_epi8('\t');
  while (end - p >= 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, space), _mm_cmpeq_epi8(b, nl)),
                                    _mm_or_si128(_mm_cmpeq_epi8(b, cr), _mm_cmpeq_epi8(b, tab)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(ws));
    if (mask != 0xFFFFU) return length() + static_cast<std::size_t>(__builtin_ctz(~mask));
    p += 16;
  }
#endif
  while (p != end && IsSpace(*p)) ++p;
  return length();
}

// A text read and decoded in place: each string is written back over its own text (never
// longer than its escaped form), so that no string is copied out of it. Bounded, it reads NUL
// past its end as a memory stream does; unbounded, the text must be followed by a NUL (one
// check less on every byte the reader looks at).
template <bool kBounded>
struct InPlaceStream {
  using Ch = char;
  InPlaceStream(char* text, std::size_t n) : src_(text), head_(text), end_(text + n) {}
  Ch Peek() const {
    if constexpr (kBounded) {
      if (src_ == end_) return '\0';
    }
    return *src_;
  }
  Ch Take() {
    if constexpr (kBounded) {
      if (src_ == end_) return '\0';
    }
    return *src_++;
  }
  std::size_t Tell() const { return static_cast<std::size_t>(src_ - head_); }
  void Put(Ch c) { *dst_++ = c; }
  Ch* PutBegin() { return dst_ = src_; }
  std::size_t PutEnd(Ch* begin) const { return static_cast<std::size_t>(dst_ - begin); }
  void Flush() {}

  char* src_;
  char* dst_ = nullptr;
  char* head_;
  char* end_;
};

// One run of a string read in place: it moves down only once an escape has made the decoded
// string shorter than its text.
template <bool kBounded>
void CopyUnescapedRun(InPlaceStream<kBounded>& s) {
  char* const start = s.src_;
  const std::size_t n = UnescapedRunLength(start, s.end_);
  if (s.dst_ != start && n != 0) std::memmove(s.dst_, start, n);
  s.dst_ += n;
  s.src_ = start + n;
}

}  // namespace varnhold::codec::scan

namespace rapidjson {
// The reader works on a copy of an in-place stream while it reads a value and finds the value's
// start in the original (as with its own in-place stream); the original's position lags behind
// meanwhile, which only ever makes the release of read pages later.
template <bool kBounded>
struct StreamTraits<varnhold::codec::scan::InPlaceStream<kBounded>> {
  enum { copyOptimization = 1 };
};

// Escapes and the closing quote are left to the reader. Not used when the reader checks the
// encoding itself.
template <>
template <>
inline void Reader::ScanCopyUnescapedString(MemoryStream& is, Reader::StackStream<char>& os) {
  const char* const start = is.src_;
  const std::size_t n = varnhold::codec::scan::UnescapedRunLength(start, is.end_);
  if (n != 0) std::memcpy(os.Push(static_cast<SizeType>(n)), start, n);
  is.src_ = start + n;
}

// In place the reader reads and writes through one stream (`is` and `os` are the same).
template <>
template <>
inline void Reader::ScanCopyUnescapedString(varnhold::codec::scan::InPlaceStream<true>& is,
                                            varnhold::codec::scan::InPlaceStream<true>&) {
  varnhold::codec::scan::CopyUnescapedRun(is);
}
template <>
template <>
inline void Reader::ScanCopyUnescapedString(varnhold::codec::scan::InPlaceStream<false>& is,
                                            varnhold::codec::scan::InPlaceStream<false>&) {
  varnhold::codec::scan::CopyUnescapedRun(is);
}

template <>
inline void SkipWhitespace(MemoryStream& is) {
  is.src_ += varnhold::codec::scan::WhitespaceLength(is.src_, is.end_);
}
template <>
inline void SkipWhitespace(varnhold::codec::scan::InPlaceStream<true>& is) {
  is.src_ += varnhold::codec::scan::WhitespaceLength(is.src_, is.end_);
}
template <>
inline void SkipWhitespace(varnhold::codec::scan::InPlaceStream<false>& is) {
  is.src_ += varnhold::codec::scan::WhitespaceLength(is.src_, is.end_);
}
}  // namespace rapidjson

namespace varnhold::codec {

namespace {

// Writes the reader's events into a JsonDoc without recursion. With a member sink, each member of
// the top-level object goes to the sink as soon as its value is complete and is then dropped.
class DocBuilder {
 public:
  using Ch = char;
  using Tok = JsonDoc::Tok;

  explicit DocBuilder(JsonDoc& doc) : doc_(doc) {}

  bool Null() { return Leaf(Tok::kNull); }
  bool Bool(bool b) { return Leaf(b ? Tok::kTrue : Tok::kFalse); }
  // With numbers kept as text the reader reports every number through RawNumber.
  bool Int(int i) { return Number(std::to_string(i)); }
  bool Uint(unsigned u) { return Number(std::to_string(u)); }
  bool Int64(std::int64_t i) { return Number(std::to_string(i)); }
  bool Uint64(std::uint64_t u) { return Number(std::to_string(u)); }
  bool Double(double) { return false; }
  // `copy` false: the text lies in the document's own bytes (parsed in place), where it stays.
  bool RawNumber(const char* s, rapidjson::SizeType len, bool copy) {
    AddText(Tok::kNumber, std::string_view(s, len), copy);
    return Done();
  }
  bool String(const char* s, rapidjson::SizeType len, bool copy) {
    AddText(Tok::kString, std::string_view(s, len), copy);
    return Done();
  }
  bool Key(const char* s, rapidjson::SizeType len, bool copy) {
    if (Streaming()) member_key_ = doc_.token_count();
    AddText(Tok::kKey, std::string_view(s, len), copy);
    return true;
  }
  bool StartObject() { return Open(Tok::kObject); }
  bool StartArray() { return Open(Tok::kArray); }
  bool EndObject(rapidjson::SizeType count) { return Close(count); }
  bool EndArray(rapidjson::SizeType count) { return Close(count); }

  bool too_deep() const { return too_deep_; }

  // Members of the top-level object go to `sink` instead of staying in the document.
  void StreamTopMembers(const MemberSink* sink) { sink_ = sink; }
  // Whether the document keeps all it is given (no member sink): then it keeps its own copy of
  // the text, to be parsed in place (AdoptText).
  bool KeepsWholeDocument() const { return sink_ == nullptr; }
  char* AdoptText(std::string_view text) { return doc_.AdoptText(text); }
  // The texts of the document lie in `text`, the caller's, parsed in place.
  void UseTextInPlace(const char* text) { doc_.UseExternalText(text); }
  const Error& sink_error() const { return sink_error_; }

  // Hands the pages of the text behind the parser back as streamed members complete. The
  // parser only ever reads at the stream's position, never behind it.
  void ReleaseReadText(const char* begin, const char* const* position) {
    position_ = position;
    released_ = begin;
  }

  // Only "\u" escapes (a lone "\udc00") can decode to bytes that are not UTF-8, the text itself
  // being checked. With such escapes in the text every string is checked and repaired, so that
  // every decoded string is valid UTF-8.
  void CheckEscapes(bool on) { check_escapes_ = on; }

 private:
  void AddText(Tok kind, std::string_view s, bool copy) {
    if (!copy) {
      doc_.AddTextInPlace(kind, s);
    } else if (!check_escapes_ || kind == Tok::kNumber || ValidUtf8(s)) {
      doc_.AddText(kind, s);
    } else {
      doc_.AddText(kind, ReplaceInvalidUtf8(s));
    }
  }
  bool Number(std::string_view text) {
    doc_.AddText(Tok::kNumber, text);
    return Done();
  }
  bool Leaf(Tok kind) {
    doc_.AddLeaf(kind);
    return Done();
  }
  bool Open(Tok kind) {
    if (open_.size() >= kJsonMaxDepth) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(doc_.Open(kind));
    return true;
  }
  bool Close(rapidjson::SizeType count) {
    const bool streamed_top = Streaming();
    doc_.Close(open_.back(), streamed_top ? 0 : count);  // the streamed members are gone
    open_.pop_back();
    return Done();
  }
  // A value is complete; hands a completed top-level member to the sink.
  bool Done() {
    if (!Streaming()) return true;
    const JsonNode key = doc_.NodeAt(member_key_);
    if (auto st = (*sink_)(key.text(), doc_.NodeAt(member_key_ + 1)); !st) {
      sink_error_ = st.error();
      return false;
    }
    doc_.DropAfterRoot();
    if (position_ != nullptr) ReleaseBehind(*position_);
    return true;
  }

  void ReleaseBehind(const char* read_to) {
    constexpr std::size_t kStep = std::size_t{4} << 20;  // few calls, whole huge pages
    const auto behind = static_cast<std::size_t>(read_to - released_);
    if (behind < kStep) return;
    released_ += platform::ReleaseWholePages(released_, behind);
  }

  // Inside the top-level object, with a sink.
  bool Streaming() const {
    return sink_ != nullptr && open_.size() == 1 && doc_.NodeAt(open_[0]).is_object();
  }

  JsonDoc& doc_;
  std::vector<std::size_t> open_;  // token indexes of the open containers, innermost last
  bool too_deep_ = false;
  bool check_escapes_ = true;
  const MemberSink* sink_ = nullptr;
  std::size_t member_key_ = 0;
  Error sink_error_;
  const char* const* position_ = nullptr;  // the reader's position in the text
  const char* released_ = nullptr;
};

std::string DescribeByte(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  return std::string("'\\x") + kHex[c >> 4] + kHex[c & 0xf] + "'";
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

Error SyntaxError(std::string text, std::size_t offset) {
  return Error(std::make_shared<JsonSyntaxError>(std::move(text), offset));
}

}  // namespace

namespace {

Status RunParser(std::string_view text, DocBuilder& builder,
                 TextAfterParse after = TextAfterParse::kKept) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail(SyntaxError("unexpected end of JSON input", text.size()));
  }
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
  rapidjson::Reader reader;
  // The parser's own encoding check goes character by character and costs a third of the
  // parse. One pass over the whole text is far cheaper; only text that fails it is parsed with
  // the check on, so that errors keep their order and offsets.
  const bool valid = ValidUtf8(text);
  const bool escapes = text.find("\\u") != std::string_view::npos;
  builder.CheckEscapes(escapes);
  rapidjson::ParseResult ok;
  // Parsed in place, strings are not copied twice each (out of the text, then into the
  // document): a whole document in its own copy of the text, a streamed one in the caller's text
  // when the caller gives it up. Texts that need the encoding check or a repair of their escapes
  // are read where they lie.
  const bool in_place = valid && !escapes &&
                        (builder.KeepsWholeDocument() || after == TextAfterParse::kReleased);
  constexpr unsigned kInPlace = kFlags | rapidjson::kParseInsituFlag;
  if (in_place && builder.KeepsWholeDocument() && text.find('\0') == std::string_view::npos) {
    // The document's copy of the text ends in a NUL (std::string's own) and holds no other: no
    // bound needed.
    scan::InPlaceStream<false> is(builder.AdoptText(text), text.size());
    ok = reader.Parse<kInPlace>(is, builder);
  } else if (in_place && !builder.KeepsWholeDocument()) {
    // The caller gave the text up (its pages may even be handed back): it is written over.
    char* const own = const_cast<char*>(text.data());
    builder.UseTextInPlace(own);
    scan::InPlaceStream<true> is(own, text.size());
    builder.ReleaseReadText(own, &is.src_);
    ok = reader.Parse<kInPlace>(is, builder);
  } else {
    rapidjson::MemoryStream ms(text.data(), text.size());
    if (after == TextAfterParse::kReleased) builder.ReleaseReadText(ms.begin_, &ms.src_);
    ok = valid ? reader.Parse<kFlags>(ms, builder)
               : reader.Parse<kFlags | rapidjson::kParseValidateEncodingFlag>(ms, builder);
  }
  if (ok) return {};
  if (builder.sink_error()) return Fail(builder.sink_error());

  const std::size_t offset = ok.Offset();
  if (builder.too_deep()) {
    return Fail(SyntaxError("JSON nesting deeper than " + std::to_string(kJsonMaxDepth) +
                                " levels at offset " + std::to_string(offset),
                            offset));
  }
  if (offset >= text.size()) return Fail(SyntaxError("unexpected end of JSON input", offset));
  const auto byte = static_cast<unsigned char>(text[offset]);
  std::string what;
  switch (ok.Code()) {
    case rapidjson::kParseErrorStringInvalidEncoding:
      what = "invalid UTF-8 in string";
      break;
    case rapidjson::kParseErrorDocumentRootNotSingular:
      what = "invalid character " + DescribeByte(byte) + " after top-level value";
      break;
    default:
      what = "invalid character " + DescribeByte(byte) + " (" +
             LowerFirst(rapidjson::GetParseError_En(ok.Code())) + ")";
      break;
  }
  return Fail(SyntaxError(what + " at offset " + std::to_string(offset), offset));
}

}  // namespace

Status ParseJsonDoc(std::string_view text, JsonDoc& doc) {
  doc.Clear();
  DocBuilder builder(doc);
  if (auto st = RunParser(text, builder); !st) {
    doc.Clear();
    return st;
  }
  return {};
}

Result<Value> ParseJson(std::string_view text) {
  JsonDoc doc;
  if (auto st = ParseJsonDoc(text, doc); !st) return Fail(st.error());
  return doc.root().ToValue();
}

Result<bool> ParseJsonMembers(std::string_view text, const MemberSink& on_member,
                              TextAfterParse after) {
  JsonDoc doc;
  DocBuilder builder(doc);
  builder.StreamTopMembers(&on_member);
  if (auto st = RunParser(text, builder, after); !st) return Fail(st.error());
  const JsonNode root = doc.root();
  if (root.is_null()) return false;
  if (!root.is_object()) return Fail(json_detail::WrongKind("object", root));
  return true;
}

namespace json_detail {

std::string PathScope::Text() {
  std::vector<const PathScope*> segments;
  for (const PathScope* p = innermost_; p != nullptr; p = p->outer_) segments.push_back(p);
  std::string out;
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    const PathScope& seg = **it;
    if (seg.is_index_) {
      out += '[';
      out += std::to_string(seg.index_);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += seg.key_;
    }
  }
  return out;
}

Error DecodeError(std::string_view what) {
  std::string path = PathScope::Text();
  std::string text = "json: cannot decode ";
  text += path.empty() ? std::string("value") : "\"" + path + "\"";
  text += ": ";
  text += what;
  return Error(std::make_shared<JsonDecodeError>(std::move(path), std::move(text)));
}

Error WrongKind(std::string_view expected, Value::Kind got) {
  return DecodeError("expected " + std::string(expected) + ", got " +
                     std::string(Value::KindName(got)));
}

Error TooDeep() {
  // The path itself would be as long as the nesting; leave it out.
  std::string text = "json: cannot decode value: nesting deeper than " +
                     std::to_string(kJsonMaxDecodeDepth) + " levels";
  return Error(std::make_shared<JsonDecodeError>(std::string(), std::move(text)));
}

namespace {

// Integer targets take only integer literals: "1.0" and "1e5" are rejected, as is anything
// outside the target's range. The number's text is kept out of the message.
bool IsIntegerLiteral(std::string_view s) {
  return s.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

Status DecodeSigned(const JsonNode& in, std::int64_t min, std::int64_t max, std::string_view type,
                    std::int64_t& out) {
  if (!in.is_number()) return Fail(WrongKind("number", in));
  const std::string_view s = in.text();
  if (!IsIntegerLiteral(s)) {
    return Fail(
        DecodeError("number with a fraction or exponent does not fit " + std::string(type)));
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < min || v > max) {
    return Fail(DecodeError("number out of range for " + std::string(type)));
  }
  out = v;
  return {};
}

Status DecodeUnsigned(const JsonNode& in, std::uint64_t max, std::string_view type,
                      std::uint64_t& out) {
  if (!in.is_number()) return Fail(WrongKind("number", in));
  const std::string_view s = in.text();
  if (!IsIntegerLiteral(s)) {
    return Fail(
        DecodeError("number with a fraction or exponent does not fit " + std::string(type)));
  }
  if (!s.empty() && s[0] == '-') {
    return Fail(DecodeError("negative number does not fit " + std::string(type)));
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > max) {
    return Fail(DecodeError("number out of range for " + std::string(type)));
  }
  out = v;
  return {};
}

Status DecodeDouble(const JsonNode& in, double& out) {
  if (!in.is_number()) return Fail(WrongKind("number", in));
  const std::string_view s = in.text();
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) {
    return Fail(DecodeError("number out of range for float64"));
  }
  out = v;
  return {};
}

std::vector<std::pair<std::string_view, JsonNode>> MapEntries(const JsonNode& obj) {
  std::vector<std::pair<std::string_view, JsonNode>> entries;
  entries.reserve(obj.size());
  bool sorted_unique = true;
  obj.ForEachMember([&](std::string_view key, const JsonNode& v) {
    if (!entries.empty() && !KeyLess(entries.back().first, key)) sorted_unique = false;
    entries.emplace_back(key, v);
    return true;
  });
  if (sorted_unique) return entries;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return KeyLess(a.first, b.first); });
  // Keep the last of each run of equal keys: text order decides among duplicates.
  std::size_t out = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i].first == entries[i + 1].first) continue;
    entries[out++] = entries[i];
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(out), entries.end());
  return entries;
}

}  // namespace json_detail

}  // namespace varnhold::codec
