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
// `FindOrMake` makes a missing value once however many callers ask for it at once: a storm of
// lookups starts with every worker asking for the same few certificates, and building their
// PKCS#12 bundles over and over would cost more than all the rest of those records.
//
// Thread-safety: every member may be called from many threads at once. Values are handed out
// as shared, immutable objects and stay valid after their slot is replaced or dropped.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/single_flight.h"

namespace varnhold::vault {

using InputDigest = std::array<unsigned char, 32>;

// SHA-256 over the parts, each preceded by its length, so that moving text from one part to
// the next gives another digest. None when the library cannot digest (nothing is kept then).
std::optional<InputDigest> DigestOfInputs(const std::vector<std::string_view>& parts);

template <class V>
class DerivedCache {
 public:
  using Made = Result<std::shared_ptr<const V>>;
  // Whether a value made may be kept (one that records a failure is handed out but not kept).
  using KeepIf = std::function<bool(const V&)>;

  explicit DerivedCache(std::size_t capacity)
      : capacity_(capacity), making_(typename Making::Options{}) {}
  DerivedCache(const DerivedCache&) = delete;
  DerivedCache& operator=(const DerivedCache&) = delete;

  // The value of `slot` for inputs of `digest`: the kept one, else the one `make` (returning
  // Made) gives, which is kept when it is a value `keep` allows (default: any). Callers asking
  // for the same slot and digest while it is being made wait for it and share its outcome, an
  // error too; an error is not kept.
  template <class Make>
  Made FindOrMake(std::string_view slot, const InputDigest& digest, Make&& make,
                  const KeepIf& keep = {}) {
    if (auto kept = Find(slot, digest)) return kept;
    std::string flight_key(slot);
    flight_key.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    // Only the waiter holds the promise: one dropped unanswered breaks it, which `get`
    // reports, instead of leaving this caller waiting.
    auto landed = std::make_shared<std::promise<Made>>();
    std::future<Made> answered = landed->get_future();
    auto asked = making_.Ask(
        flight_key, [landed = std::move(landed)](const Made& made) { landed->set_value(made); });
    if (asked.flight) {
      asked.flight->Run([&]() -> Made {
        // A flight that landed between the lookup above and this one has kept its value.
        if (auto kept = Find(slot, digest)) return kept;
        Made made = make();
        if (made && *made && (!keep || keep(**made))) Put(slot, digest, *made);
        return made;
      });
    }
    try {
      return answered.get();
    } catch (const std::exception& e) {
      return Fail(Error::New(std::string("deriving a certificate's values failed: ") + e.what()));
    }
  }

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
  // Flights only: what they make is kept in the slots above, so the flights keep nothing.
  using Making = platform::SingleFlightCache<std::shared_ptr<const V>>;

  const std::size_t capacity_;
  std::mutex mu_;
  Order order_;  // most recently used first
  std::unordered_map<std::string_view, typename Order::iterator, SlotHash, std::equal_to<>>
      slots_;      // keys view the slot text of their entry
  Making making_;  // keyed by the slot text followed by the digest
};

}  // namespace varnhold::vault
