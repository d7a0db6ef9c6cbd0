// Internal helpers shared by the request and response element codecs: the list layout every
// record and group uses (count, content length, items) in both directions.
//
// Thread-safety: stateless functions.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "errs/errs.h"
#include "platform/error.h"
#include "socketmsg/wire.h"

namespace varnhold::socketmsg::detail {

inline constexpr std::uint64_t kMaxLen = std::numeric_limits<std::uint32_t>::max();

template <class T>
std::uint64_t SumSizes(std::vector<T>& items) {
  std::uint64_t s = 0;
  for (auto& i : items) s += i.Size();
  return s;
}

// Appends the count, the content length and each item's encoding.
template <class T>
void AppendList(std::string& out, std::vector<T>& items, std::uint64_t content) {
  wire::PutU32(out, static_cast<std::uint32_t>(items.size()));
  wire::PutU32(out, static_cast<std::uint32_t>(content));
  for (auto& i : items) i.AppendTo(out);
}

// An element's encoding on its own. Every length inside an element is at most its size less its
// 8-byte header, so checking that one bound covers them all.
template <class T>
Result<std::string> Marshal(T& elem) {
  const std::uint64_t size = elem.Size();
  if (size - 8 > kMaxLen) return Fail(errs::ErrMsgTooLarge);
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  elem.AppendTo(out);
  return out;
}

struct NothingMore {
  template <class T>
  Status operator()(T& /*item*/, wire::Reader& /*content*/) const {
    return {};
  }
};

// Reads a count, a content length and that many items from the content into `items` (which
// always ends up `count` entries long once the count is read). After each item, `more` may read
// what follows the item in the content (a response pair's original pairs).
template <class T, class More = NothingMore>
Status DecodeList(const wire::View& in, std::vector<T>& items, wire::ContentLen how,
                  More more = {}) {
  wire::Reader r(in);
  auto count = wire::TakeCount(r);
  if (!count) return Fail(count.error());
  items.assign(*count, T{});
  auto len = r.U32();
  if (!len) return Fail(len.error());
  auto content = r.Take(*len);
  if (!content) return Fail(content.error());
  wire::Reader cr(*content);
  for (auto& item : items) {
    auto elem = wire::TakeElement(cr, how);
    if (!elem) return Fail(elem.error());
    if (auto ok = item.Decode(*elem); !ok) return ok;
    if (auto ok = more(item, cr); !ok) return ok;
  }
  return {};
}

}  // namespace varnhold::socketmsg::detail
