// Ends objects whose end may be slow (a source that stops its Vault token renewal and revokes
// its token: network calls, up to a minute when Vault is slow) on a thread of its own. Whichever
// thread lets go of the last reference to a wrapped object, a query's or the reload's, only
// hands it over and goes on; the retiring thread drops it and logs that it is gone.
//
// Thread-safety: wrapped pointers may be copied and dropped on any thread. Stop once, from the
// owner; the Retirer must outlive every pointer it wrapped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/error.h"
#include "platform/logger.h"

namespace varnhold::server {

class Retirer {
 public:
  // Starts the retiring thread.
  static Result<std::unique_ptr<Retirer>> Start(platform::Logger* log);
  ~Retirer();
  Retirer(const Retirer&) = delete;
  Retirer& operator=(const Retirer&) = delete;

  // A pointer to `obj`'s object: once its last copy is dropped, `obj` is dropped on the retiring
  // thread, which then logs "Released {what} ({n} ms)." as an Info line.
  template <typename T>
  std::shared_ptr<T> Wrap(std::shared_ptr<T> obj, std::string what) {
    T* raw = obj.get();
    return std::shared_ptr<T>(raw, [this, obj = std::move(obj), what = std::move(what)](
                                       T*) mutable { Retire(std::move(obj), std::move(what)); });
  }

  // Takes nothing more to the thread and waits up to `wait` for what it was given to end. True
  // when all of it ended; false when something is still ending (it is then left to its thread,
  // and the caller must exit without freeing what that may touch, this Retirer included).
  bool Stop(std::chrono::milliseconds wait);

 private:
  struct Item {
    std::shared_ptr<const void> obj;
    std::string what;
  };
  explicit Retirer(platform::Logger* log) : log_(log ? log : &platform::Null()) {}
  // Never throws: when the thread cannot take `obj` (stopped, no memory), it is dropped here.
  void Retire(std::shared_ptr<const void> obj, std::string what) noexcept;
  void Loop();

  platform::Logger* log_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  bool ended_ = false;  // the thread has dropped everything and returned
  std::thread thread_;
};

}  // namespace varnhold::server
