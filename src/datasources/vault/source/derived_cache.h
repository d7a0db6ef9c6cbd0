// Values derived from a certificate or a key (parsed forms, other encodings, the PKCS#12
// bundle), kept per certificate serial: a record assembled again for the same certificate takes
// them from here instead of decoding and packing them anew, which is most of the CPU a stored
// minion's record costs.
//
// A slot (the serial) answers only for the exact inputs its value was made from: each value is
// stored with the digest of every input (key text, certificate texts, bundle password), and a
// lookup with another digest misses; storing it replaces the slot's old value. Beyond
// `capacity` slots the least recently used one is dropped.
//
// Thread-safety: every member may be called from many threads at once. Values are handed out
// as shared, immutable objects and stay valid after their slot is replaced or dropped.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varnhold::vault {

using InputDigest = std::array<unsigned char, 32>;

// SHA-256 over the parts, each preceded by its length, so that moving text from one part to
// the next gives another digest. None when the library cannot digest (nothing is kept then).
std::optional<InputDigest> DigestOfInputs(const std::vector<std::string_view>& parts);

template <class V>
class DerivedCache {
 public:
  explicit DerivedCache(std::size_t capacity) : capacity_(capacity) {}
  DerivedCache(const DerivedCache&) = delete;
  DerivedCache& operator=(const DerivedCache&) = delete;

  // The value of `slot` if it was made from inputs of this digest; null otherwise.
  std::shared_ptr<const V> Find(std::string_view slot, const InputDigest& digest) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(slot);
    if (it == slots_.end() || it->second->digest != digest) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  void Put(std::string_view slot, const InputDigest& digest, std::shared_ptr<const V> value) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(slot);
    if (it != slots_.end()) {
      it->second->digest = digest;
      it->second->value = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.push_front(Entry{std::string(slot), digest, std::move(value)});
    slots_.emplace(order_.front().slot, order_.begin());
    if (slots_.size() > capacity_) {
      slots_.erase(order_.back().slot);
      order_.pop_back();
    }
  }

 private:
  struct Entry {
    std::string slot;
    InputDigest digest;
    std::shared_ptr<const V> value;
  };
  struct SlotHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Order = std::list<Entry>;

  const std::size_t capacity_;
  std::mutex mu_;
  Order order_;  // most recently used first
  std::unordered_map<std::string_view, typename Order::iterator, SlotHash, std::equal_to<>>
      slots_;  // keys view the slot text of their entry
};

}  // namespace varnhold::vault
