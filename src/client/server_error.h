// ServerError: the errors a Varnhold server reported in the "error" fields of a failure answer,
// and their JSON, YAML and XML forms for the command line's report.
//
//   JSON  {"server_errors":["a","b"]}          (no bytes at all when there are no messages)
//   YAML  a mapping "Server Errors" -> the messages (no value when there are none)
//   XML   <serverErrors count="2"><error>a</error><error>b</error></serverErrors>,
//         <serverErrors empty="true"/> when there are none (server_error_xml.cc: linked only by
//         programs that carry the XML writer, never by `varnhold`).
//
// A ServerError travels as an ordinary `Error`; find it with `As<client::ServerError>(err)`.
//
// Thread-safety: immutable once built, apart from the aggregate, which guards itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/record.h"
#include "codec/value.h"
#include "platform/error.h"
#include "platform/error_aggregate.h"

namespace varnhold::client {

class ServerError final : public ErrorImpl {
 public:
  explicit ServerError(std::shared_ptr<platform::ErrorAggregate> returned)
      : ReturnedErrors(std::move(returned)) {}

  // The messages joined by "\n"; empty when there is no aggregate.
  std::string Error() const { return ReturnedErrors ? ReturnedErrors->Text() : std::string(); }
  std::string Text() const override { return Error(); }
  // The messages, in the order they were collected.
  std::vector<std::string> Messages() const;

  std::shared_ptr<platform::ErrorAggregate> ReturnedErrors;
};

// A new ServerError holding `messages`, as an `Error` handle.
varnhold::Error NewServerError(const std::vector<std::string>& messages);

// Compact JSON; empty when there are no messages.
Result<std::string> MarshalJSON(const ServerError& e);
// The value the YAML writer writes; absent when there are no messages.
std::optional<codec::Value> MarshalYAML(const ServerError& e);
// The XML element "serverErrors" (see above).
Result<std::string> MarshalXML(const ServerError& e);

// The record the XML form is built from.
struct xmlServerError {
  std::int64_t Count = 0;
  bool IsEmpty = false;
  std::vector<std::string> Errors;
};

}  // namespace varnhold::client

template <>
struct varnhold::codec::Record<varnhold::client::xmlServerError> {
  using T = client::xmlServerError;
  static constexpr std::string_view kTypeName = "client.xmlServerError";
  static constexpr std::string_view kXmlName = "serverErrors";
  static constexpr auto kFields = std::tuple{
      F(&T::Count, "Count",
        {.xml = "count", .xml_form = XmlForm::kAttr, .xml_omitempty = true}),
      F(&T::IsEmpty, "IsEmpty",
        {.xml = "empty", .xml_form = XmlForm::kAttr, .xml_omitempty = true}),
      F(&T::Errors, "Errors", {.xml = "error", .xml_omitempty = true}),
  };
};
