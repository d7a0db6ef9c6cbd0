/*
 * Holds the out-of-line helpers behind the dumper templates: text joining, type-name demangling,
 * quoting, and the rendering of free-form Value and Object trees. AppendValue and AppendObject
 * call each other to walk nested JSON-like data, passing one depth that indents children and stops
 * the walk past kMaxDepth. Dumper::FloatText gives the templated scalar path one shared
 * floating-point format.
 */
#include "codec/dump.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "platform/escape.h"

namespace varnhold::codec::dump_detail {

std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

std::string Demangled(const std::type_info& ti) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, so the unique_ptr frees it with std::free. A nonzero
  // status or a null result falls back to the raw typeid name.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status), std::free);
  std::string out = status == 0 && name ? std::string(name.get()) : std::string(ti.name());
  constexpr std::string_view kOwn = "varnhold::";
  // Strips only a leading "varnhold::", so varnhold::codec::dumptest::Color prints as
  // codec::dumptest::Color.
  if (out.starts_with(kOwn)) out.erase(0, kOwn.size());
  return out;
}

// Double-quoted, with quotes, backslashes and control bytes escaped so an entry stays one
// readable value whatever the text holds.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  platform::AppendEscaped(out, s, /*escape_quotes=*/true);
  out += '"';
}

void AppendObject(std::string& out, const Object& o, int depth) {
  if (depth > kMaxDepth) {
    out += "<too deep>";
    return;
  }
  // The count is written before the braces, so an empty object renders as "(len=0) {}".
  out += "(len=" + std::to_string(o.size()) + ") {";
  bool first = true;
  for (const auto& [key, item] : o) {
    out += first ? "\n" : ",\n";
    first = false;
    out.append(static_cast<std::size_t>(depth + 1), ' ');
    AppendQuoted(out, key);
    out += ": ";
    AppendValue(out, item, depth + 1);
  }
  // Only a non-empty object puts its closing brace on its own line at the parent's indentation.
  if (!first) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth), ' ');
  }
  out += '}';
}

// A free-form value shows its JSON kind as the type: (string), (number), (map[string]any)...
void AppendValue(std::string& out, const Value& v, int depth) {
  if (depth > kMaxDepth) {
    out += "<too deep>";
    return;
  }
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "(any) <nil>";
      return;
    case Value::Kind::kBool:
      out += v.as_bool() ? "(bool) true" : "(bool) false";
      return;
    case Value::Kind::kNumber:
      out += "(number) " + v.as_number().text;
      return;
    case Value::Kind::kString:
      out += "(string) (len=" + std::to_string(v.as_string().size()) + ") ";
      AppendQuoted(out, v.as_string());
      return;
    case Value::Kind::kArray: {
      const Array& a = v.as_array();
      out += "([]any) (len=" + std::to_string(a.size()) + ") {";
      for (std::size_t i = 0; i < a.size(); ++i) {
        out += i == 0 ? "\n" : ",\n";
        out.append(static_cast<std::size_t>(depth + 1), ' ');
        AppendValue(out, a[i], depth + 1);
      }
      if (!a.empty()) {
        out += '\n';
        out.append(static_cast<std::size_t>(depth), ' ');
      }
      out += '}';
      return;
    }
    case Value::Kind::kObject:
      out += "(map[string]any) ";
      // Passes the same depth on, because AppendObject both checks the depth and indents the
      // members one level deeper.
      AppendObject(out, v.as_object(), depth);
      return;
  }
}

// fmt's "{}" prints the shortest text that reads back as the same double.
std::string Dumper::FloatText(double d) { return fmt::format("{}", d); }

}  // namespace varnhold::codec::dump_detail
