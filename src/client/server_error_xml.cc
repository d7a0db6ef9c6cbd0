// The XML form of ServerError: kept apart so that `varnhold` never links the XML writer.
#include "client/server_error.h"
#include "codec/xml.h"

namespace varnhold::client {

Result<std::string> MarshalXML(const ServerError& e) {
  xmlServerError x;
  x.Errors = e.Messages();
  x.Count = static_cast<std::int64_t>(x.Errors.size());
  x.IsEmpty = x.Errors.empty();
  return codec::ToXml(x);
}

}  // namespace varnhold::client
