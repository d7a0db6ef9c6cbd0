// Answers to GETs that many lookups share (a NetBox site or tenant, a role's pillar in Vault, a
// PKI mount's CA chain), kept for a while and fetched once however many lookups ask at the same
// moment. A client whose settings name a cache sends every request marked as shared through it
// (Request::sharing); requests not so marked never meet it, which is how a minion's own
// secrets stay out.
//
// An answer is kept under its key (method and whole URL with the query) for `ttl`. Callers that
// ask for a key while it is being fetched wait for that one fetch and get its answer, whatever
// it is. Only answers that the request's sharing allows are kept (2xx, and 404 where "nothing
// there" is an answer); errors and other statuses go to the callers of that one fetch only.
// `Clear` drops what is kept; a fetch in flight at that moment still answers its waiters, but
// its answer is not kept. `DropPath` does the same for the answers about one object.
//
// A `fetch` that throws answers its callers with an error; they are answered whatever it does.
//
// Thread-safety: every operation may run on many threads at once. `fetch` runs on the thread
// of the first caller, without the cache's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/client.h"
#include "platform/error.h"
#include "platform/single_flight.h"

namespace varnhold::http {

class AnswerCache {
 public:
  // `ttl` must be positive.
  explicit AnswerCache(std::chrono::milliseconds ttl);
  AnswerCache(const AnswerCache&) = delete;
  AnswerCache& operator=(const AnswerCache&) = delete;

  using Fetch = std::function<Result<Response>()>;
  // The answer for `key`, kept or fetched (see the file comment).
  Result<Response> Get(const std::string& key, Sharing sharing, const Fetch& fetch);
  void Clear();
  // Drops the answers to GETs of URLs (without a query) that end in `path`, an object's own
  // path such as "/dcim/sites/1/", and keeps nothing that a request for one in flight now
  // brings. Gives the number of answers dropped.
  std::size_t DropPath(std::string_view path);
  // Answers kept now (expired ones included until they are swept).
  std::size_t Size() const;

 private:
  // Kept once and handed out by reference: each caller copies the answer once, outside the lock.
  platform::SingleFlightCache<std::shared_ptr<const Response>> answers_;
};

}  // namespace varnhold::http
