// IDGate: lets one holder per ID at a time through a section of code; a second holder of the
// same ID waits until the first has left, holders of other IDs pass at once. The server's
// source runs the Vault steps of one minion through one, and the Vault source its
// get-or-create, so that two lookups of one new minion in a process never both generate its
// values: the second waits and then finds what the first stored.
//
// Thread-safety: Enter may run on many threads at once; the gate must outlive its passes.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace varnhold::platform {

class IDGate {
 public:
  // Held while inside; leaving (destruction) lets the next holder of the ID in.
  class Pass {
   public:
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    friend class IDGate;
    Pass(IDGate& gate, std::string id) : gate_(gate), id_(std::move(id)) {}
    IDGate& gate_;
    std::string id_;
  };

  // Waits until no other pass of `id` is held.
  [[nodiscard]] Pass Enter(std::string_view id);

 private:
  std::mutex mu_;
  std::condition_variable left_;
  std::set<std::string, std::less<>> inside_;
};

}  // namespace varnhold::platform
