/*
 * Builds ServerError values from message lists and gives their JSON and YAML forms. Both forms
 * read the texts through Messages(), which flattens the shared aggregate's errors in order. Both
 * give no output when there are no messages: JSON an empty string, YAML no value.
 */
#include "client/server_error.h"

#include "codec/json_writer.h"

namespace varnhold::client {

// A ServerError without an aggregate yields an empty list, so the marshallers treat it like one
// holding no errors.
std::vector<std::string> ServerError::Messages() const {
  std::vector<std::string> out;
  if (!ReturnedErrors) return out;
  for (const auto& e : ReturnedErrors->Errors()) out.push_back(e.Text());
  return out;
}

varnhold::Error NewServerError(const std::vector<std::string>& messages) {
  // The "\n" separator makes Text() put one message per line, e.g. {"a","b"} gives "a\nb".
  auto agg = std::make_shared<platform::ErrorAggregate>("\n");
  for (const auto& m : messages) agg->Add(varnhold::Error::New(m));
  return varnhold::Error(std::make_shared<const ServerError>(std::move(agg)));
}

namespace {
codec::Value MessageList(const ServerError& e) {
  codec::Array list;
  for (auto& m : e.Messages()) list.emplace_back(std::move(m));
  return codec::Value(std::move(list));
}
}  // namespace

Result<std::string> MarshalJSON(const ServerError& e) {
  if (e.Messages().empty()) return std::string();
  codec::Object obj;
  obj.Set("server_errors", MessageList(e));
  return codec::ToJson(codec::Value(std::move(obj)), /*indent=*/false);
}

std::optional<codec::Value> MarshalYAML(const ServerError& e) {
  if (e.Messages().empty()) return std::nullopt;
  codec::Object obj;
  obj.Set("Server Errors", MessageList(e));
  return codec::Value(std::move(obj));
}

}  // namespace varnhold::client
