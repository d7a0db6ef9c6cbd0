// The parts of the lookups that need no request: reading a prefix's custom fields, parsing a
// primary address, finding it among the interfaces, and the error for a failed request.
#include <fmt/format.h>

#include <algorithm>

#include "codec/json_reader.h"
#include "datasources/netbox/source/client.h"
#include "datasources/netbox/source/defaults.h"
#include "errs/errs.h"
#include "platform/strings.h"

namespace varnhold::netbox {
namespace {

// Searches every interface for the address whose NetBox ID matches the reference. A later
// interface with a match overwrites an earlier one, so the last matching interface supplies the
// configuration; with no match, Parse receives nullopt.
template <class Nic>
Status primaryFrom(const std::vector<Nic>& ifaces, IpAddressReference& ref) {
  std::optional<BaseNetConf> found;
  for (const Nic& nic : ifaces) {
    auto hit = std::find_if(nic.Addresses.begin(), nic.Addresses.end(), [&](const IpAddress& a) {
      return a.Ref.Base.NetBoxID == ref.Base.NetBoxID;
    });
    if (hit != nic.Addresses.end()) found = hit->DefaultNetConf;
  }
  return Parse(ref, found);
}

}  // namespace

// Turns a failed HTTP response into an error wrapping errs::ErrApiNoSuccess.
Error nonSuccessErr(const http::Response& resp) {
  return http::StatusError(resp, errs::ErrApiNoSuccess);
}

// An absent map yields a result with neither configuration nor error. A non-text "dynpool" returns
// the error without any configuration. Otherwise the pool text is rewritten in the caller's map: "
// a b " becomes "a-b". The whole map is then copied and decoded into the configuration, which
// stays present even when decoding sets the error.
NetConfResult GetNetConf(codec::AnyMap& custom_fields) {
  NetConfResult out;
  if (!custom_fields) return out;
  if (codec::Value* pool = custom_fields->Find("dynpool"); pool != nullptr && !pool->is_null()) {
    if (!pool->is_string()) {
      out.err =
          Error::Wrap(errs::ErrInvalidNetBoxValue, "the custom field \"dynpool\" is not text: " +
                                                       errs::ErrInvalidNetBoxValue.Text());
      return out;
    }
    std::string text(platform::TrimSpace(pool->as_string()));
    std::replace(text.begin(), text.end(), ' ', '-');
    *pool = codec::Value(std::move(text));
  }
  codec::Value fields(*custom_fields);
  out.conf.emplace();
  if (auto st = codec::DecodeJson(*out.conf, fields); !st) out.err = st.error();
  return out;
}

// An empty address text is success and leaves the reference untouched. An unparsable prefix text
// fails before any field is written; otherwise the address part of the prefix and the given
// configuration are stored.
Status Parse(IpAddressReference& ref, const std::optional<BaseNetConf>& conf) {
  if (ref.Address.empty()) return {};
  auto prefix = IpPrefix::Parse(ref.Address);
  if (!prefix) return Fail(prefix.error());
  ref.IPAddress = prefix->addr();
  ref.NetConf = conf;
  return {};
}

Status getPrimaryIface(const std::vector<ServerNIC>& ifaces, IpAddressReference& ref) {
  return primaryFrom(ifaces, ref);
}

Status getPrimaryIface(const std::vector<VmNIC>& ifaces, IpAddressReference& ref) {
  return primaryFrom(ifaces, ref);
}

}  // namespace varnhold::netbox
