// Byte-level pieces shared by the request and response messages: the marker bytes, big-endian
// 32-bit integers, the CRC-32 of a body section, and the bounded reader every decoder uses.
//
// Reading rules. A decoder reads its input front to back. Reading n bytes yields n bytes: when
// fewer are left, the missing tail reads as zeros (a short read is not an error); when nothing is
// left at all, the read fails with errs::ErrEOF. Reading 0 bytes always succeeds. Zero-filled
// bytes are never materialised: a `View` knows how many of its bytes are really present and
// treats the rest as zeros, so nested decoders walk sub-ranges of the caller's input without
// copying it.
//
// Bounds. Lengths and counts come from the wire as 32-bit values; a hostile peer could announce
// 4 GiB and have us allocate it. A read may reach past the bytes really present by at most
// `kZeroFillSlack` bytes, and a count may announce at most as many entries as the bytes present
// (plus the slack) could encode at 8 bytes each; anything beyond fails with errs::ErrMsgTooLarge.
//
// Thread-safety: Views and Readers are plain values over caller-owned memory; the memory must
// outlive them and not change while they are used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace varnhold::socketmsg {

inline constexpr std::uint8_t HdrMSGSTART = 0x01;
inline constexpr std::uint8_t HdrBODYSTART = 0x02;
inline constexpr std::uint8_t HdrBODYEND = 0x03;
inline constexpr std::uint8_t HdrMSGEND = 0x04;
inline constexpr std::uint8_t HdrCKSUM = 0x1b;

// How far a read may reach past the bytes really present (those bytes read as zeros).
inline constexpr std::size_t kZeroFillSlack = 4096;
// The smallest encoding of any element (pair, record, group): two 32-bit fields.
inline constexpr std::size_t kMinElementSize = 8;

// The big-endian unsigned 32-bit value of exactly 4 bytes; 0 for any other length.
std::uint32_t UnpackInt(std::string_view b);

namespace wire {

struct Adoption;

// Appends v to out in big-endian order.
void PutU32(std::string& out, std::uint32_t v);
// Writes v big-endian at out[at..at+4).
void PutU32At(std::string& out, std::size_t at, std::uint32_t v);

// CRC-32 (IEEE 802.3) of bytes, continuing from `crc` (0 to start).
std::uint32_t Crc32(std::uint32_t crc, const char* data, std::size_t n);

// A logical byte range [begin, end) of `base`; only [begin, avail_end) is really present, the
// rest reads as zeros. Offsets are absolute within `base`.
struct View {
  const char* base = nullptr;
  std::size_t begin = 0;
  std::size_t avail_end = 0;  // begin <= avail_end <= end
  std::size_t end = 0;
  // No read of this view or of a view taken from it may reach past this offset: the end of the
  // bytes really present in the outermost input, plus kZeroFillSlack.
  std::size_t limit = 0;
  // Set when the decoder owns the input: large values may then take over its buffer.
  Adoption* adopt = nullptr;

  static View Of(std::string_view in, Adoption* adopt = nullptr) {
    return {in.data(), 0, in.size(), in.size(), in.size() + kZeroFillSlack, adopt};
  }
  std::size_t size() const { return end - begin; }
  bool empty() const { return end == begin; }
  // The bytes really present, then `size() - present` zeros.
  std::string_view present() const { return {base + begin, avail_end - begin}; }
  // The logical bytes as an owned string (the zero tail included).
  std::string ToString() const;
  void AssignTo(std::string& out) const;
  // CRC-32 of the logical bytes.
  std::uint32_t Crc32() const;
};

class Reader {
 public:
  explicit Reader(View v) : v_(v), pos_(v.begin) {}

  // Reads n bytes (see the reading rules above).
  Result<View> Take(std::uint64_t n);
  Result<std::uint8_t> Byte();
  Result<std::uint32_t> U32();
  // Checks that `count` entries of at least kMinElementSize bytes could follow.
  Status CheckCount(std::uint64_t count) const;

  // The logical range [from, from + n) of this reader's input, zeros past its end. `from` must be
  // an offset returned by Offset() and the range must have passed Take's bound.
  View Span(std::size_t from, std::uint64_t n) const;
  std::size_t Offset() const { return pos_; }
  bool AtEnd() const { return pos_ >= v_.end; }

 private:
  View v_;
  std::size_t pos_;
};

// Decoding an input the decoder owns. Copying a 50 MB value into fresh memory costs a page fault
// per page on top of the copy; instead the largest value (at least kAdoptMin bytes) is left
// pending and, once decoding is done, takes over the input's buffer: its bytes are moved to the
// front in place and the buffer is cut to size. Every other value is copied as usual.
inline constexpr std::size_t kAdoptMin = 64 * 1024;

struct Adoption {
  std::string* target = nullptr;
  View source;

  // Fills `out` from `v`, or leaves it pending when v is the largest value so far.
  void Assign(const View& v, std::string& out);
  // Completes the pending value from `owned`, the buffer the views point into.
  void Finish(std::string&& owned);
};

// Every element starts with two 32-bit fields and its content. For records and groups the content
// length is the second field; for pairs it is the sum of both (name and value lengths).
enum class ContentLen : std::uint8_t { kSecond, kSum };

// Reads one element's header and content; returns the whole element, header included, for the
// element's own decoder.
Result<View> TakeElement(Reader& r, ContentLen how);
// Reads a 32-bit entry count and checks it against the bytes that could follow.
Result<std::uint32_t> TakeCount(Reader& r);

}  // namespace wire
}  // namespace varnhold::socketmsg
