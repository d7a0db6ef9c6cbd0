// A cache of values under string keys that fetches each key once at a time: the first caller to
// ask for a key that is neither kept fresh nor being fetched gets the key's flight, and runs it
// (on its own thread or hands it to one); callers asking while it is up join it. Every caller
// is answered exactly once with the flight's outcome, whatever happens: a fetch that throws
// (anything) answers with the error `Options::thrown` makes of it, and a flight let go of
// without an answer (a queued job that was dropped, an exception between asking and running)
// answers with a generic error. Its key is free for a new flight as soon as it has landed.
//
// A value the flight's `KeepIf` allows is kept for `ttl` (fresh: answered without a fetch) and
// `stale` longer, when it only stands in for a failed fetch of its key. `Clear` drops what is
// kept and forgets the flights that are up: they still answer their callers, but keep nothing.
// `Drop` does the same for one key (or the keys a test picks), and `Supersede` for the flights
// only: a value fetched before the data it comes from changed is never kept, and a caller that
// asks after the change never joins a fetch that started before it. `AdoptStale` takes another
// cache's values as stand-ins only, never as fresh ones.
//
// Thread-safety: every operation may run on many threads at once. Fetches, callers' waiters and
// the `stale_used` hook run without the cache's lock (a waiter may ask the cache again);
// `KeepIf` and `counted` run under it and must be short.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace varnhold::platform {

template <typename Value>
class SingleFlightCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();
  using Answer = Result<Value>;
  // Takes one caller's answer; runs once, on the thread that completes the flight (or the
  // asking thread for a fresh value).
  using Waiter = std::function<void(const Answer&)>;

  enum class Event { kHit, kJoin, kMiss };
  // What a flight does with a successful answer: keep it, leave what is kept as it is, or drop
  // what is kept under its key (the value says there is nothing to keep).
  enum class Keeping { kKeep, kSkip, kForget };
  using KeepIf = std::function<Keeping(const Value&)>;

  struct Options {
    std::chrono::milliseconds ttl{0};
    std::chrono::milliseconds stale{0};
    Now now = &Clock::now;
    // The error for a fetch of `key` that threw; `what` is the exception's text ("unknown
    // exception" for one not derived from std::exception). Unset: `what` itself.
    std::function<Error(const std::string& key, const std::string& what)> thrown{};
    // Told when a failed fetch of `key` is answered with a kept value fetched `age` ago.
    std::function<void(const std::string& key, Clock::duration age, const Error& why)> stale_used{};
    // Told the number of kept values whenever it changes.
    std::function<void(std::size_t kept)> counted{};
  };

 private:
  struct Kept {
    Value value;
    Clock::time_point fetched;
    Clock::time_point expires;  // fetched + ttl; at most the adoption time for an adopted value
  };
  struct FlightState {
    std::string key;
    std::uint64_t generation = 0;
    std::vector<Waiter> waiters;
  };
  struct Core;

 public:
  // The right and duty to answer one flight. Completing it (Run or Complete) answers every
  // waiter; dropping it uncompleted answers them with an error. Move-only, and used by one
  // thread at a time.
  class Flight {
   public:
    Flight(Flight&& other) noexcept = default;
    Flight& operator=(Flight&&) = delete;
    ~Flight() {
      if (state_) Complete(Fail(Error::New("internal error: a lookup ended without an answer")));
    }

    const std::string& Key() const { return state_->key; }

    // Runs `fetch` (returning an Answer) on this thread and completes the flight with what it
    // gives or throws.
    template <typename Fetch>
    void Run(Fetch&& fetch, const KeepIf& keep = {}) {
      std::optional<Answer> answer;
      try {
        answer.emplace(fetch());
      } catch (const std::exception& e) {
        answer.emplace(Fail(core_->Thrown(state_->key, e.what())));
      } catch (...) {
        answer.emplace(Fail(core_->Thrown(state_->key, "unknown exception")));
      }
      Complete(std::move(*answer), keep);
    }

    // Answers every waiter with `answer` (a failure with a value still within `stale`, when
    // one is kept) and keeps a success as `keep` says (default: keep). Nothing after the first
    // completion.
    void Complete(Answer answer, const KeepIf& keep = {}) {
      const std::shared_ptr<Core> core = std::move(core_);
      const std::shared_ptr<FlightState> state = std::move(state_);
      if (!state) return;
      std::vector<Waiter> waiters;
      std::optional<Kept> stale;
      {
        std::lock_guard lock(core->mu);
        if (auto it = core->flights.find(state->key);
            it != core->flights.end() && it->second == state) {
          core->flights.erase(it);
        }
        waiters.swap(state->waiters);
        // Keeping saves later fetches; failing at it must not keep a waiter from its answer.
        try {
          if (answer) {
            core->SettleLocked(state->key, *answer, keep ? keep(*answer) : Keeping::kKeep,
                               state->generation);
          } else {
            stale = core->StaleLocked(state->key);
          }
        } catch (...) {
        }
      }
      if (stale) {
        try {
          const Error why = answer.error();
          answer = stale->value;
          if (core->options.stale_used) {
            core->options.stale_used(state->key, core->options.now() - stale->fetched, why);
          }
        } catch (...) {
        }
      }
      for (auto& waiter : waiters) {
        try {
          waiter(answer);
        } catch (...) {
        }
      }
    }

   private:
    friend class SingleFlightCache;
    Flight(std::shared_ptr<Core> core, std::shared_ptr<FlightState> state)
        : core_(std::move(core)), state_(std::move(state)) {}

    std::shared_ptr<Core> core_;
    std::shared_ptr<FlightState> state_;
  };

  struct Asked {
    Event event;
    std::optional<Flight> flight;  // kMiss: the new flight, which the caller must run
  };

  explicit SingleFlightCache(Options options) : core_(std::make_shared<Core>(std::move(options))) {}
  SingleFlightCache(const SingleFlightCache&) = delete;
  SingleFlightCache& operator=(const SingleFlightCache&) = delete;

  // A fresh value of `key` is given to `waiter` at once, on this thread (kHit). Otherwise
  // `waiter` waits for the key's flight: the one up (kJoin), or a new one that the caller gets
  // and must run or complete (kMiss).
  Asked Ask(std::string_view key, Waiter waiter) {
    std::optional<Value> fresh;
    {
      std::lock_guard lock(core_->mu);
      fresh = core_->FreshLocked(key);
      if (!fresh) {
        if (auto it = core_->flights.find(key); it != core_->flights.end()) {
          it->second->waiters.push_back(std::move(waiter));
          return Asked{Event::kJoin, std::nullopt};
        }
        auto state = std::make_shared<FlightState>();
        state->key = std::string(key);
        state->generation = core_->generation;
        state->waiters.push_back(std::move(waiter));
        core_->flights.emplace(state->key, state);
        return Asked{Event::kMiss, Flight(core_, std::move(state))};
      }
    }
    waiter(Answer(std::move(*fresh)));
    return Asked{Event::kHit, std::nullopt};
  }

  // The fresh value of `key`, if one is kept.
  std::optional<Value> Fresh(std::string_view key) const {
    std::lock_guard lock(core_->mu);
    return core_->FreshLocked(key);
  }

  // Values put with a generation read before a `Clear`, a `Supersede` or a `Drop` of their key
  // are not kept.
  std::uint64_t Generation() const {
    std::lock_guard lock(core_->mu);
    return core_->generation;
  }
  void Put(std::string_view key, const Value& value, std::uint64_t generation) {
    std::lock_guard lock(core_->mu);
    core_->SettleLocked(std::string(key), value, Keeping::kKeep, generation);
  }

  // Takes the values `older` keeps, for keys this cache has none of, as stand-ins for failed
  // fetches only: they count as expired from now at the latest, and are kept for this cache's
  // `stale`. Nothing when that is 0.
  void AdoptStale(const SingleFlightCache& older) {
    if (&older == this || core_->options.stale.count() <= 0) return;
    std::scoped_lock lock(older.core_->mu, core_->mu);
    const auto now = core_->options.now();
    for (const auto& [key, kept] : older.core_->kept) {
      Kept adopted{kept.value, kept.fetched, std::min(kept.expires, now)};
      if (adopted.expires + core_->options.stale > now) core_->kept.try_emplace(key, adopted);
    }
    core_->CountLocked();
  }

  void Clear() {
    std::lock_guard lock(core_->mu);
    core_->kept.clear();
    core_->SupersedeLocked();
    core_->sweep_at = kSweepFrom;
    core_->CountLocked();
  }

  // Keeps nothing that the flights up now fetch (or that is put with a generation read before);
  // they still answer their waiters, but later callers start their own. Kept values stay.
  void Supersede() {
    std::lock_guard lock(core_->mu);
    core_->SupersedeLocked();
  }

  // Drops the value kept under each key that `match` accepts, and keeps nothing of those keys
  // that a flight up now (or a `Put` with a generation read before) fetched; a later caller of
  // such a key starts a flight of its own. Gives the number of values dropped.
  template <typename Match>
  std::size_t DropIf(Match&& match) {
    std::lock_guard lock(core_->mu);
    std::vector<std::string> keys;
    for (const auto& [key, kept] : core_->kept) {
      if (match(std::string_view(key))) keys.push_back(key);
    }
    for (const auto& [key, flight] : core_->flights) {
      if (match(std::string_view(key)) && !core_->kept.contains(key)) keys.push_back(key);
    }
    std::size_t dropped = 0;
    for (const std::string& key : keys) dropped += core_->DropLocked(key) ? 1u : 0u;
    if (dropped > 0) core_->CountLocked();
    return dropped;
  }

  // The same for one key, which need not be kept nor in flight: a `Put` of it with an older
  // generation is still refused. True when a value was dropped.
  bool Drop(std::string_view key) {
    std::lock_guard lock(core_->mu);
    const bool dropped = core_->DropLocked(std::string(key));
    if (dropped) core_->CountLocked();
    return dropped;
  }

  // Values kept now (expired ones included until they are swept).
  std::size_t Size() const {
    std::lock_guard lock(core_->mu);
    return core_->kept.size();
  }

 private:
  static constexpr std::size_t kSweepFrom = 1024;
  // Keys dropped since the last `Supersede` that are remembered one by one; past that many, one
  // `Supersede` stands for them all (flights up then keep nothing, whatever their key).
  static constexpr std::size_t kDropMarks = 4096;

  // Shared with the flights, which may land after the cache is gone.
  struct Core {
    explicit Core(Options o) : options(std::move(o)) {
      options.ttl = std::max(options.ttl, std::chrono::milliseconds(0));
      options.stale = std::max(options.stale, std::chrono::milliseconds(0));
    }

    Error Thrown(const std::string& key, const std::string& what) const {
      return options.thrown ? options.thrown(key, what) : Error::New(what);
    }

    std::optional<Value> FreshLocked(std::string_view key) const {
      auto it = kept.find(key);
      if (it == kept.end() || it->second.expires <= options.now()) return std::nullopt;
      return it->second.value;
    }

    std::optional<Kept> StaleLocked(const std::string& key) const {
      if (options.stale.count() <= 0) return std::nullopt;
      auto it = kept.find(key);
      if (it == kept.end() || it->second.expires + options.stale <= options.now()) {
        return std::nullopt;
      }
      return it->second;
    }

    // Whether a value of `key` fetched from `from_generation` on may still be kept.
    bool CurrentLocked(const std::string& key, std::uint64_t from_generation) const {
      if (from_generation < superseded_at) return false;
      auto it = dropped_at.find(key);
      return it == dropped_at.end() || from_generation >= it->second;
    }

    void SupersedeLocked() {
      flights.clear();
      superseded_at = ++generation;
      dropped_at.clear();  // every mark is older than the new bound
    }

    bool DropLocked(const std::string& key) {
      flights.erase(key);
      if (dropped_at.size() >= kDropMarks) {
        SupersedeLocked();
      } else {
        dropped_at.insert_or_assign(key, ++generation);
      }
      return kept.erase(key) > 0;
    }

    void SettleLocked(const std::string& key, const Value& value, Keeping keeping,
                      std::uint64_t from_generation) {
      if (keeping == Keeping::kForget) {
        if (kept.erase(key) > 0) CountLocked();
        return;
      }
      if (keeping != Keeping::kKeep || !CurrentLocked(key, from_generation)) return;
      if (options.ttl.count() <= 0 && options.stale.count() <= 0) return;
      const auto now = options.now();
      kept.insert_or_assign(key, Kept{value, now, now + options.ttl});
      if (kept.size() >= sweep_at) {
        std::erase_if(kept,
                      [&](const auto& kv) { return kv.second.expires + options.stale <= now; });
        sweep_at = std::max(kSweepFrom, kept.size() * 2);
      }
      CountLocked();
    }

    void CountLocked() const {
      if (options.counted) options.counted(kept.size());
    }

    Options options;
    mutable std::mutex mu;
    std::map<std::string, Kept, std::less<>> kept;
    std::map<std::string, std::shared_ptr<FlightState>, std::less<>> flights;
    // Counts every Clear, Supersede and Drop: a fetch remembers the value it started at.
    std::uint64_t generation = 0;
    std::uint64_t superseded_at = 0;
    std::map<std::string, std::uint64_t, std::less<>> dropped_at;
    std::size_t sweep_at = kSweepFrom;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace varnhold::platform
