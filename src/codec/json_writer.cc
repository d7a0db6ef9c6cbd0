#include "codec/json_writer.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "codec/json_utf8.h"

namespace varnhold::codec {

// The output buffer. A type of its own on purpose: RapidJSON's SSE2 string scan for
// Writer<StringBuffer> lets the control bytes 0x1A..0x1F through unescaped (invalid JSON), so
// strings must take the writer's generic, table-driven escaping.
struct OutBuffer : rapidjson::StringBuffer {};

}  // namespace varnhold::codec

namespace rapidjson {
// The fast reservation of StringBuffer, kept for the buffer type above.
template <>
inline void PutReserve(varnhold::codec::OutBuffer& stream, size_t count) {
  stream.Reserve(count);
}
template <>
inline void PutUnsafe(varnhold::codec::OutBuffer& stream, char c) {
  stream.PutUnsafe(c);
}
}  // namespace rapidjson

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

}  // namespace

struct JsonWriter::Impl {
  Impl(std::string* o, int f, bool ind) : out(o), fd(f), indent(ind), compact(buf), pretty(buf) {
    pretty.SetIndent(' ', 2);
  }

  template <class Fn>
  void With(Fn&& fn) {
    if (indent) {
      fn(pretty);
    } else {
      fn(compact);
    }
    if (buf.GetSize() >= kChunkSize) Drain();
  }

  void Fail(Error e) {
    if (!err) err = std::move(e);
  }

  void Drain() {
    const char* data = buf.GetString();
    std::size_t size = buf.GetSize();
    if (out != nullptr) {
      out->append(data, size);
    } else if (!err) {
      while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          Fail(Error::New(std::string("json: writing output failed: ") +
                          (n < 0 ? std::strerror(errno) : "no progress")));
          break;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
      }
    }
    buf.Clear();
  }

  template <class W>
  void PutString(W& w, std::string_view s, bool key) {
    std::string fixed;
    if (!ValidUtf8(s)) {
      fixed = ReplaceInvalidUtf8(s);
      s = fixed;
    }
    if (s.size() > std::numeric_limits<rapidjson::SizeType>::max()) {
      Fail(Error::New("json: text too long to encode"));
      s = {};
    }
    const auto len = static_cast<rapidjson::SizeType>(s.size());
    if (key) {
      w.Key(s.data(), len);
    } else {
      w.String(s.data(), len);
    }
  }

  template <class W>
  void PutNumber(W& w, std::string_view text) {
    if (!IsJsonNumber(text)) {
      Fail(Error::New("json: invalid number literal"));
      w.Null();
      return;
    }
    w.RawValue(text.data(), text.size(), rapidjson::kNumberType);
  }

  template <class W>
  void PutScalar(W& w, const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull:
        w.Null();
        break;
      case Value::Kind::kBool:
        w.Bool(v.as_bool());
        break;
      case Value::Kind::kNumber:
        PutNumber(w, v.as_number().text);
        break;
      case Value::Kind::kString:
        PutString(w, v.as_string(), false);
        break;
      case Value::Kind::kArray:
      case Value::Kind::kObject:
        break;
    }
  }

  // Writes a Value tree with an explicit stack: nesting depth costs heap, not call stack.
  template <class W>
  void PutValue(W& w, const Value& root) {
    struct Frame {
      const Value* container;
      std::size_t next;
    };
    std::vector<Frame> stack;
    auto open = [&](const Value& v) {
      if (v.is_array()) {
        w.StartArray();
        stack.push_back({&v, 0});
      } else if (v.is_object()) {
        w.StartObject();
        stack.push_back({&v, 0});
      } else {
        PutScalar(w, v);
      }
    };
    open(root);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.container->is_array()) {
        const Array& items = top.container->as_array();
        if (top.next == items.size()) {
          stack.pop_back();
          w.EndArray();
          continue;
        }
        open(items[top.next++]);
      } else {
        const Object& members = top.container->as_object();
        if (top.next == members.size()) {
          stack.pop_back();
          w.EndObject();
          continue;
        }
        const auto& m = *(members.begin() + static_cast<std::ptrdiff_t>(top.next++));
        PutString(w, m.first, true);
        open(m.second);
      }
      if (buf.GetSize() >= kChunkSize) Drain();
    }
  }

  std::string* out;
  int fd;
  bool indent;
  Error err;
  OutBuffer buf;
  rapidjson::Writer<OutBuffer> compact;
  rapidjson::PrettyWriter<OutBuffer> pretty;
};

JsonWriter::JsonWriter(std::string& out, bool indent)
    : impl_(std::make_unique<Impl>(&out, -1, indent)) {}
JsonWriter::JsonWriter(int fd, bool indent) : impl_(std::make_unique<Impl>(nullptr, fd, indent)) {}
JsonWriter::~JsonWriter() { impl_->Drain(); }

void JsonWriter::Null() {
  impl_->With([](auto& w) { w.Null(); });
}
void JsonWriter::Bool(bool b) {
  impl_->With([b](auto& w) { w.Bool(b); });
}
void JsonWriter::Int(std::int64_t i) {
  impl_->With([i](auto& w) { w.Int64(i); });
}
void JsonWriter::Uint(std::uint64_t u) {
  impl_->With([u](auto& w) { w.Uint64(u); });
}
void JsonWriter::Double(double d) {
  if (!std::isfinite(d)) {
    impl_->Fail(Error::New("json: unsupported value: not a finite number"));
    Null();
    return;
  }
  const std::string text = FormatDouble(d);
  impl_->With([&](auto& w) { w.RawValue(text.data(), text.size(), rapidjson::kNumberType); });
}
void JsonWriter::RawNumber(std::string_view text) {
  impl_->With([&](auto& w) { impl_->PutNumber(w, text); });
}
void JsonWriter::String(std::string_view s) {
  impl_->With([&](auto& w) { impl_->PutString(w, s, false); });
}
void JsonWriter::Key(std::string_view k) {
  impl_->With([&](auto& w) { impl_->PutString(w, k, true); });
}
void JsonWriter::StartObject() {
  impl_->With([](auto& w) { w.StartObject(); });
}
void JsonWriter::EndObject() {
  impl_->With([](auto& w) { w.EndObject(); });
}
void JsonWriter::StartArray() {
  impl_->With([](auto& w) { w.StartArray(); });
}
void JsonWriter::EndArray() {
  impl_->With([](auto& w) { w.EndArray(); });
}

void JsonWriter::Write(const Value& v) {
  impl_->With([&](auto& w) { impl_->PutValue(w, v); });
}

void JsonWriter::Write(const Object& o) {
  impl_->With([&](auto& w) {
    w.StartObject();
    for (const auto& [key, item] : o) {
      impl_->PutString(w, key, true);
      impl_->PutValue(w, item);
    }
    w.EndObject();
  });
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
