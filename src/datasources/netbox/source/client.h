// The NetBox data source: the connection to NetBox's REST API and the lookups that complete a
// device (`Server`) or virtual machine (`VM`) record once it has been fetched: interfaces,
// their addresses, each address's containing prefix with its network-configuration custom
// fields, the default routes and resolvers derived from them, the primary addresses' settings,
// and the tenant with its tenant-group chain.
//
// Configuration (keys of the server's configuration; JSON / TOML):
//   base_url / BaseURL                 the API root, e.g. "https://netbox.example/api"
//   token / Token                      sent as "Authorization: Token <t>"; never logged
//   connect_timeout_ms / ConnectTimeoutMs, timeout_ms / TimeoutMs
//   ca_file / CAFile                   an extra CA bundle (PEM)
//   max_in_flight / MaxInFlight        requests sent to NetBox at once (default 16)
//   max_pages / MaxPages               pages read of one list at most (default 1000)
//   max_items / MaxItems               items kept of one list at most (default 100000); a list
//                                      longer by either bound fails the lookup
//   def_resolvers / DefResolvers       default resolvers: site ID -> "true"/"false" (private
//                                      address) -> family "4"/"6" -> addresses; empty default
//
// Every request is a GET. A transport error comes back as it is; a status outside 2xx becomes
// nonSuccessErr (a 429 only once the wait its Retry-After asks for would pass TimeoutMs:
// http::Client retries it). Paging follows NetBox's "next" links as given. URLs taken from NetBox's
// answers (next pages, sites, tenants, tenant groups) are followed only on the API root's scheme,
// host and port, so the token never leaves it.
//
// Errors are logged at error level right before they are returned. Parallel steps (one task per
// interface, one per address) collect their errors in an aggregate (separator "\n") in task
// order; at most MaxInFlight requests are pending at any time, whatever the record's size.
//
// Thread-safety: after Setup, one Client serves any number of lookups at once. A lookup writes
// only to the record it is given; two lookups on the same record must not overlap.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/record.h"
#include "codec/value.h"
#include "datasources/keys.h"
#include "datasources/netbox/records.h"
#include "http/client.h"
#include "platform/error.h"
#include "platform/logger.h"
#include "platform/once_map.h"

namespace varnhold::netbox {

// Key -> API path below the API root.
extern const std::map<std::string, std::string, std::less<>> urlPathMap;

// Site ID -> "true"/"false" (the address is private) -> family "4"/"6" -> resolver addresses.
using ResolverTable =
    std::map<std::string, std::map<std::string, std::map<std::string, std::vector<std::string>>>>;

// A device or a virtual machine, as fetched by name.
using Item = std::variant<Server, VM>;

// The items of a bulk search by name: each name found maps to its item as GetItem gives it, or
// to the error GetItem gives for that name (more than one device, or VM, of that name).
using ItemsByName = std::map<std::string, Result<Item>, std::less<>>;

// A bulk search puts at most this many bytes of escaped names into one request's query, which
// keeps its URLs well under what proxies take.
inline constexpr std::size_t kNameBatchBytes = 3500;

// The tenant group and tenant names of a record, and the error that ended the lookup (a group
// name found before a failure in the group chain is kept).
struct TenantNames {
  std::string group;
  std::string tenant;
  Error err;
};

// A prefix's network configuration and the error of reading it; on an error the
// configuration may be partly filled.
struct NetConfResult {
  std::optional<NetConf> conf;
  Error err;
};

// The error for a response outside 2xx:
//   "<ErrApiNoSuccess> (<code>: <code> <reason>) for '<METHOD> <url>': <body>"
// (": <body>" only with a body, as a short excerpt: http::StatusError). It wraps
// errs::ErrApiNoSuccess.
Error nonSuccessErr(const http::Response& resp);

// `err` with the prefix of the address it is about in front: "NetBox prefix "192.0.2.0/24"
// (id 3) of the address "192.0.2.10/24": <err>". Unchanged when the address has no prefix.
Error AboutPrefix(const Error& err, const IpAddress& addr);

// Reads a prefix's custom fields into a NetConf. "dynpool" is rewritten in the map first
// (trimmed, spaces turned into "-"), so "192.0.2.10 192.0.2.20" reads as a range. An absent map
// gives no configuration and no error.
NetConfResult GetNetConf(codec::AnyMap& custom_fields);

// Sets the reference's address (without mask) and network settings; an empty address does
// nothing. On a parse error nothing changes.
Status Parse(IpAddressReference& ref, const std::optional<BaseNetConf>& conf);

// Finds the reference among the record's interface addresses (by NetBox ID; within an
// interface the first match, a later interface's match wins) and parses the reference with
// that address's default network settings.
Status getPrimaryIface(const std::vector<ServerNIC>& ifaces, IpAddressReference& ref);
Status getPrimaryIface(const std::vector<VmNIC>& ifaces, IpAddressReference& ref);

struct ClientState;

// The sites of one record's prefixes, each fetched once however many addresses share it.
using SiteAnswers = platform::OnceMap<Result<Facility>>;

class Client {
 public:
  std::string BaseURL;
  std::string Token;
  std::int64_t ConnectTimeoutMs = 5000;
  std::int64_t TimeoutMs = 30000;
  std::string CAFile;
  std::uint64_t MaxInFlight = 16;
  std::uint64_t MaxPages = 1000;
  std::uint64_t MaxItems = 100000;
  ResolverTable DefResolvers;

  Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Takes the first logger given; with none, keeps its logger (a null logger at first). Call it
  // before the client is shared.
  void AddLogger(std::initializer_list<platform::Logger*> loggers);

  // Where the answers of requests for shared objects (sites, tenants, tenant groups) are kept;
  // none, the default, sends every request. Call before Setup.
  void ShareAnswers(std::shared_ptr<http::AnswerCache> answers);

  // Validates the settings and prepares the HTTP client; does nothing once set up. Every
  // operation below runs it first.
  Status Setup();

  // The device of that name ("servers"), else the virtual machine ("vms"). Neither gives an
  // error that wraps errs::ErrNoMinion; more than one of a kind is an error too.
  Result<Item> GetItem(std::string_view name);

  // The items named `names` (no duplicates) in a few requests: pages of the device list, then of
  // the VM list for the names no device has, filtered by the names in batches of at most
  // kNameBatchBytes. When the names are `most` of the items wanted, a list whose names fill more
  // than one batch is read whole instead (fewer requests). Names NetBox does not know are
  // absent from the answer; any failed request fails the search. The items are as GetItem
  // fetches them (nothing of them completed).
  Result<ItemsByName> GetItems(const std::vector<std::string>& names, bool most);

  // Pages through the record's interfaces and, beside them, through all the record's addresses
  // (one list, filtered by the device or VM, given to the interfaces in its order), then looks
  // up each address's prefix, each site once; stores the list only when every task succeeded,
  // then sets the primary addresses' network settings.
  Status GetIfaces(Server& s);
  Status GetIfaces(VM& vm);
  // Pages through the interface's addresses and looks up each one's prefix (one task per
  // address); stores the list only when every task succeeded.
  Status GetAddresses(ServerNIC& nic);
  Status GetAddresses(VmNIC& nic);
  // The prefix that contains the address (exactly one match, else the address keeps what it
  // had), its network configuration and the default settings derived from it.
  Status GetPrefix(IpAddress& addr);
  // The same, the site taken from (or fetched once into) `sites`.
  Status GetPrefix(IpAddress& addr, SiteAnswers* sites);

  // Replaces the record's tenant with its full form and completes the tenant-group chain.
  TenantNames GetTenant(Server& s);
  TenantNames GetTenant(VM& vm);
  // GetTenant in its two steps, so that what needs only the names need not wait for the group
  // chain: FetchTenant replaces the tenant with its full form and gives the names (the group's
  // name is in the tenant's answer); GetTenantGroups then completes the tenant-group chain.
  TenantNames FetchTenant(Server& s);
  TenantNames FetchTenant(VM& vm);
  Status GetTenantGroups(Server& s);
  Status GetTenantGroups(VM& vm);

 private:
  Status getDefault(IpAddress& addr, SiteAnswers* sites);
  Status populate(TenantGroup& group);
  Status recurse(TenantGroup* group);
  TenantNames fetchTenant(std::optional<Tenant>& tenant, std::string_view place);
  Status tenantGroups(std::optional<Tenant>& tenant, std::string_view place);

  std::unique_ptr<ClientState> state_;
};

}  // namespace varnhold::netbox

namespace varnhold::codec {

template <>
struct Record<netbox::Client> {
  static constexpr std::string_view kTypeName = "netbox.Client";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    using C = netbox::Client;
    return std::tuple{
        F(&C::BaseURL, "BaseURL",
          Toml(K("base_url", "Base URL", "baseUrl"), "BaseURL", "required,http_url")),
        F(&C::Token, "Token", Toml(K("token", "Token", "token") | kSecret, "Token", "required")),
        F(&C::ConnectTimeoutMs, "ConnectTimeoutMs",
          Toml(K("connect_timeout_ms", "Connect Time-out (ms)", "connectTimeoutMs"),
               "ConnectTimeoutMs", "gte=1")),
        F(&C::TimeoutMs, "TimeoutMs",
          Toml(K("timeout_ms", "Time-out (ms)", "timeoutMs"), "TimeoutMs", "gte=1")),
        F(&C::CAFile, "CAFile", Toml(K("ca_file", "CA File", "caFile") | kOmit, "CAFile")),
        F(&C::MaxInFlight, "MaxInFlight",
          Toml(K("max_in_flight", "Requests In Flight", "maxInFlight"), "MaxInFlight",
               "gte=1,lte=1024")),
        F(&C::MaxPages, "MaxPages",
          Toml(K("max_pages", "Maximum Pages", "maxPages"), "MaxPages", "gte=1")),
        F(&C::MaxItems, "MaxItems",
          Toml(K("max_items", "Maximum Items", "maxItems"), "MaxItems", "gte=1")),
        F(&C::DefResolvers, "DefResolvers",
          Toml(K("def_resolvers", "Default Resolvers", "defResolvers") | kOmit, "DefResolvers")),
    };
  }();
};

}  // namespace varnhold::codec
