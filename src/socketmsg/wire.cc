/*
 * Implements the big-endian integers, the CRC-32 and the bounded reader. Reader::Take hands out
 * Views whose present part stops at the input's real bytes, while the logical length may run on
 * into zeros up to the outermost limit. Byte and U32 build on Take and pad missing bytes with
 * zeros. TakeElement and TakeCount build on those to read elements and counts. Adoption keeps the
 * largest value pending so that Finish can move it into the owned input buffer once decoding ends.
 */
#include "socketmsg/wire.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "errs/errs.h"

namespace varnhold::socketmsg {

std::uint32_t UnpackInt(std::string_view b) {
  if (b.size() != 4) return 0;
  const auto* u = reinterpret_cast<const unsigned char*>(b.data());
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         std::uint32_t{u[3]};
}

namespace wire {

void PutU32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

void PutU32At(std::string& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<char>(v >> 24);
  out[at + 1] = static_cast<char>(v >> 16);
  out[at + 2] = static_cast<char>(v >> 8);
  out[at + 3] = static_cast<char>(v);
}

std::uint32_t Crc32(std::uint32_t crc, const char* data, std::size_t n) {
  return libdeflate_crc32(crc, data, n);
}

void View::AssignTo(std::string& out) const {
  // One copy of the present bytes; resize appends the zero tail without touching them again.
  out.assign(present());
  out.resize(size());
}

std::string View::ToString() const {
  std::string s;
  AssignTo(s);
  return s;
}

std::uint32_t View::Crc32() const {
  // The zero tail is fed to the CRC in chunks of this buffer, so the loop handles a tail of any
  // length.
  static constexpr std::array<char, kZeroFillSlack> kZeros{};
  auto p = present();
  std::uint32_t crc = wire::Crc32(0, p.data(), p.size());
  for (std::size_t left = size() - p.size(); left > 0;) {
    std::size_t n = std::min(left, kZeros.size());
    crc = wire::Crc32(crc, kZeros.data(), n);
    left -= n;
  }
  return crc;
}

Result<View> Reader::Take(std::uint64_t n) {
  // Succeeds even at the end of input, giving an empty view at the current position.
  if (n == 0) return View{v_.base, pos_, pos_, pos_, v_.limit, v_.adopt};
  if (pos_ >= v_.end) return Fail(errs::ErrEOF);
  // The limit comes from the outermost input, so zero-fills nested inside zero-fills cannot
  // compound.
  if (std::uint64_t{pos_} + n > v_.limit) return Fail(errs::ErrMsgTooLarge);
  const auto len = static_cast<std::size_t>(n);
  // pos_ advances only by the bytes this reader really has, so after a short read pos_ equals end
  // and the next read fails with ErrEOF.
  const std::size_t took = std::min(len, v_.end - pos_);
  // The present part is clipped to the reader's own avail_end. The max keeps avail_end >= begin
  // when pos_ already lies in a zero tail.
  View out{v_.base,    pos_,     std::max(pos_, std::min(v_.avail_end, pos_ + took)),
           pos_ + len, v_.limit, v_.adopt};
  pos_ += took;
  return out;
}

Result<std::uint8_t> Reader::Byte() {
  auto v = Take(1);
  if (!v) return Fail(v.error());
  auto p = v->present();
  // An empty present part means the byte lies in the zero tail, so it reads as 0.
  return p.empty() ? std::uint8_t{0} : static_cast<std::uint8_t>(p[0]);
}

Result<std::uint32_t> Reader::U32() {
  auto v = Take(4);
  if (!v) return Fail(v.error());
  // Zero-initialised so missing bytes read as zero: present bytes AB CD give 0xABCD0000.
  char b[4] = {0, 0, 0, 0};
  auto p = v->present();
  std::copy(p.begin(), p.end(), b);
  return UnpackInt(std::string_view(b, 4));
}

Status Reader::CheckCount(std::uint64_t count) const {
  // With room 4096, any count above 512 fails.
  const std::size_t room = v_.limit > pos_ ? v_.limit - pos_ : 0;
  if (count > room / kMinElementSize) {
    return Fail(errs::ErrMsgTooLarge);
  }
  return {};
}

View Reader::Span(std::size_t from, std::uint64_t n) const {
  const std::size_t end = from + static_cast<std::size_t>(n);
  return View{v_.base, from, std::max(from, std::min(v_.avail_end, end)), end, v_.limit, v_.adopt};
}

void Adoption::Assign(const View& v, std::string& out) {
  const std::size_t n = v.present().size();
  // Short values, and values no longer than the pending one, are copied at once.
  if (n < kAdoptMin || (target != nullptr && n <= source.present().size())) {
    v.AssignTo(out);
    return;
  }
  // The displaced pending value is copied into its target now, because only one value can take
  // over the buffer.
  if (target != nullptr) source.AssignTo(*target);
  out.clear();
  target = &out;
  source = v;
}

void Adoption::Finish(std::string&& owned) {
  if (target == nullptr) return;
  std::string& out = *target;
  target = nullptr;
  const std::size_t at = source.begin;
  const std::size_t n = source.present().size();
  out = std::move(owned);
  // memmove because source and destination overlap within the same buffer.
  std::memmove(out.data(), out.data() + at, n);
  // Cutting to the present length first drops the rest of the input, so the next resize appends
  // zeros, not stale input bytes.
  out.resize(n);
  out.resize(source.size());
}

Result<View> TakeElement(Reader& r, ContentLen how) {
  const std::size_t start = r.Offset();
  auto a = r.U32();
  if (!a) return Fail(a.error());
  auto b = r.U32();
  if (!b) return Fail(b.error());
  // Summed as 64-bit so two large lengths cannot wrap: name length 3 and value length 5 give
  // content 8.
  const std::uint64_t len = how == ContentLen::kSum ? std::uint64_t{*a} + *b : *b;
  auto content = r.Take(len);
  if (!content) return Fail(content.error());
  // The header was already consumed through U32, so the span is rebuilt from the recorded start: 8
  // header bytes plus the content.
  return r.Span(start, 8 + len);
}

Result<std::uint32_t> TakeCount(Reader& r) {
  auto n = r.U32();
  // A failed U32 is passed through unchanged.
  if (!n) return n;
  if (auto ok = r.CheckCount(*n); !ok) return Fail(ok.error());
  return n;
}

}  // namespace wire
}  // namespace varnhold::socketmsg
