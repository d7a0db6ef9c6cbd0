/*
 * Fetches devices, virtual machines, their interfaces, addresses, prefixes, sites and tenants from
 * the NetBox REST API and decodes the JSON answers into the netbox records. Every public lookup
 * first calls Setup, which validates the settings, parses the resolver table and builds the HTTP
 * client once into the shared ClientState; later calls only read that state. Lists are read page
 * by page through Page, which follows "next" links only on the API root's origin and bounds both
 * pages and items. Per-item work such as prefix lookups runs as tasks up to MaxInFlight wide. Each
 * address is completed in order: its prefix, the prefix's network settings, then the defaults
 * derived from its site.
 */
#include "datasources/netbox/source/client.h"

#include <fmt/format.h>

#include <charconv>
#include <set>
#include <utility>

#include "codec/json_reader.h"
#include "codec/validate.h"
#include "datasources/netbox/source/defaults.h"
#include "errs/errs.h"
#include "platform/strings.h"
#include "platform/tasks.h"

namespace varnhold::netbox {

// Devices and virtual machines as a name search lists them; decoded only.
struct DeviceSearchResult {
  // Paging part of the answer; its Next link drives Page.
  BaseSearchResult Base;
  std::vector<Server> Results;
};
struct VmSearchResult {
  BaseSearchResult Base;
  std::vector<VM> Results;
};

// An address of a device's (or VM's) whole address list, with the interface it is assigned to.
struct AssignedAddress {
  // Embedded, so the address's own JSON keys are read from the top level of each list entry.
  IpAddress Address;
  // ID of the interface the address is assigned to, read from assigned_object_id; entries without
  // it are dropped when addresses are grouped by interface.
  std::optional<std::uint64_t> AssignedID;
};
struct AssignedSearchResult {
  BaseSearchResult Base;
  std::vector<AssignedAddress> Results;
};

}  // namespace varnhold::netbox

namespace varnhold::codec {
// Codec field tables for the search answers: each names a member, its display name and its JSON
// key, with the paging part and the address embedded.
template <>
struct Record<netbox::AssignedAddress> {
  static constexpr std::string_view kTypeName = "netbox.AssignedAddress";
  static constexpr auto kFields = std::tuple{
      F(&netbox::AssignedAddress::Address, "IpAddress", {.embedded = true}),
      F(&netbox::AssignedAddress::AssignedID, "AssignedID", {.json = "assigned_object_id"}),
  };
};
template <>
struct Record<netbox::AssignedSearchResult> {
  static constexpr std::string_view kTypeName = "netbox.AssignedSearchResult";
  static constexpr auto kFields = std::tuple{
      F(&netbox::AssignedSearchResult::Base, "BaseSearchResult", {.embedded = true}),
      F(&netbox::AssignedSearchResult::Results, "Results", {.json = "results"}),
  };
};
template <>
struct Record<netbox::DeviceSearchResult> {
  static constexpr std::string_view kTypeName = "netbox.DeviceSearchResult";
  static constexpr auto kFields = std::tuple{
      F(&netbox::DeviceSearchResult::Base, "BaseSearchResult", {.embedded = true}),
      F(&netbox::DeviceSearchResult::Results, "Results", {.json = "results"}),
  };
};
template <>
struct Record<netbox::VmSearchResult> {
  static constexpr std::string_view kTypeName = "netbox.VmSearchResult";
  static constexpr auto kFields = std::tuple{
      F(&netbox::VmSearchResult::Base, "BaseSearchResult", {.embedded = true}),
      F(&netbox::VmSearchResult::Results, "Results", {.json = "results"}),
  };
};
}  // namespace varnhold::codec

namespace varnhold::netbox {

// Table names used in this file, mapped to API paths relative to the base URL; callers dereference
// find() directly, so every table name passed in must be a key here.
const std::map<std::string, std::string, std::less<>> urlPathMap = {
    {"servers", "/dcim/devices/"},
    {"servers_ifaces", "/dcim/interfaces/"},
    {"ip", "/ipam/ip-addresses/"},
    {"ip_prefix", "/ipam/prefixes/"},
    {"vms", "/virtualization/virtual-machines/"},
    {"vms_ifaces", "/virtualization/interfaces/"},
    {"cf", "/extras/custom-fields/"},
};

// Settings in their parsed form and the connection; written by Setup under `mu`, read-only after.
struct ClientState {
  // Taken by Setup and ShareAnswers; other methods read the state without it once Setup has
  // returned.
  std::mutex mu;
  bool set_up = false;
  platform::Logger* log = &platform::Null();
  std::shared_ptr<http::Client> http;
  std::shared_ptr<http::AnswerCache> answers;  // given to the HTTP client at Setup
  // Width of parallel task runs; replaced by MaxInFlight at Setup.
  std::size_t width = platform::kDefaultTaskWidth;
  // Bounds on pages and on items per list, read by Page; both stay zero until Setup copies the
  // settings.
  std::uint64_t max_pages = 0;
  std::uint64_t max_items = 0;
  // site ID -> private -> family -> resolver texts
  std::map<std::uint64_t, std::map<bool, std::map<std::uint64_t, std::vector<std::string>>>>
      resolvers;
};

namespace {

// A tenant-group chain longer than this is taken as a loop in NetBox's answers.
constexpr int kMaxGroupDepth = 64;

// Turns a Status into the Error form platform::RunTasks expects: an empty Error on success.
Error ToError(const Status& st) { return st ? Error() : st.error(); }

template <class T>
Status Get(ClientState& c, const http::Request& req, T& out, std::string_view place) {
  // Transport errors, non-success statuses, and parse or decode errors are each logged with the
  // caller's place and returned as a failure.
  auto resp = c.http->Do(req);
  if (!resp) {
    c.log->Err("{}: Received error when requesting NetBox: {}", place, resp.error().Text());
    return Fail(resp.error());
  }
  if (!resp->Ok()) {
    Error err = nonSuccessErr(*resp);
    c.log->Err("{}: Received error when requesting NetBox: {}", place, err.Text());
    return Fail(err);
  }
  // Decoded from the parsed document itself, with no free-form tree in between.
  codec::JsonDoc doc;
  Status st = codec::ParseJsonDoc(resp->body, doc);
  if (st) st = codec::DecodeJson(out, doc.root());
  if (!st) {
    c.log->Err("{}: Received error when decoding NetBox's answer from '{}': {}", place, resp->url,
               st.error().Text());
  }
  return st;
}

// Only URLs on the API root's scheme, host and port are followed: the token goes with them.
Status CheckURL(ClientState& c, const std::optional<std::string>& url, std::string_view what,
                std::string_view place) {
  // An absent or empty URL is reported as ErrInvalidNetBoxValue, wrapped with what was missing.
  if (!url || url->empty()) {
    Error err =
        Error::Wrap(errs::ErrInvalidNetBoxValue,
                    fmt::format("{} has no URL: {}", what, errs::ErrInvalidNetBoxValue.Text()));
    c.log->Err("{}: {}", place, err.Text());
    return Fail(err);
  }
  // SameOrigin is checked on the HTTP client built at Setup; the refused URL is printed through
  // UrlForText.
  if (!c.http->SameOrigin(*url)) {
    Error err = Error::New(fmt::format(
        "refusing to follow the URL of {} '{}': it is not on the NetBox API root's scheme, host "
        "and port",
        what, platform::UrlForText(*url)));
    c.log->Err("{}: {}", place, err.Text());
    return Fail(err);
  }
  return {};
}

// All pages of a list: the first from the table's path with the query `filters` (described as
// `what` in errors), the next ones from the absolute "next" URLs as given (they carry the
// filters, the page size and the offset).
template <class Search>
Result<decltype(Search::Results)> Page(ClientState& c, std::string_view table,
                                       std::vector<http::Header> filters, std::string_view what,
                                       std::string_view place) {
  // The first request uses the table path with the filters as its query; later ones replace both
  // with the next URL.
  http::Request req;
  req.path = urlPathMap.find(table)->second;
  req.query = std::move(filters);
  decltype(Search::Results) all;
  // Next URLs already requested; meeting one again means the pages form a loop.
  std::set<std::string> seen;
  // A "next" link that keeps changing (a broken NetBox or proxy) must not hold the lookup, nor
  // grow the list, for ever.
  auto bound = [&](std::string_view kind, std::uint64_t limit) {
    Error err = Error::New(fmt::format(
        "NetBox's list of {} {} has more than {} {}; stopped reading it (raise MaxPages or "
        "MaxItems if the list is really this long)",
        table, what, limit, kind));
    c.log->Err("{}: {}", place, err.Text());
    return Fail(err);
  };
  // pages counts the request about to be sent, so with max_pages 3 the fourth request is refused
  // before it goes out.
  for (std::uint64_t pages = 1;; ++pages) {
    if (pages > c.max_pages) return bound("pages", c.max_pages);
    Search page;
    if (auto st = Get(c, req, page, place); !st) return Fail(st.error());
    // Written as a subtraction so the sum cannot overflow; all.size() never exceeds max_items here
    // because each earlier page passed this check. Example: with max_items 1000 and 950 gathered,
    // a page of 60 fails because 60 > 50.
    if (page.Results.size() > c.max_items - all.size()) return bound("items", c.max_items);
    for (auto& item : page.Results) all.push_back(std::move(item));
    // A missing or empty next link ends the list.
    if (!page.Base.Next || page.Base.Next->empty()) return all;
    if (auto st = CheckURL(c, page.Base.Next, "the next page", place); !st) {
      return Fail(st.error());
    }
    if (!seen.insert(*page.Base.Next).second) {
      Error err =
          Error::New(fmt::format("NetBox's next page '{}' was already fetched: the pages loop",
                                 platform::UrlForText(*page.Base.Next)));
      c.log->Err("{}: {}", place, err.Text());
      return Fail(err);
    }
    req.path = *page.Base.Next;
    // Clearing the query keeps the first request's filters from being added a second time.
    req.query.clear();
  }
}

// One filter of a list by a NetBox ID, and its description.
std::vector<http::Header> ByID(std::string_view filter, std::uint64_t id) {
  // A single query pair, such as device_id=42.
  return {{std::string(filter), std::to_string(id)}};
}
std::string DescribeID(std::string_view filter, std::uint64_t id) {
  return fmt::format("filtered by {}={}", filter, id);
}

template <class Item>
Item& Emplace(Result<netbox::Item>& out) {
  // Replaces whatever out held, value or error, with a default alternative of the given kind and
  // returns it for filling.
  out = netbox::Item(std::in_place_type<Item>);
  return std::get<Item>(*out);
}

// One name search in the devices or the virtual machines; nullopt when nothing matched.
template <class Search>
Result<std::optional<decltype(Search::Results)>> FindByName(ClientState& c, std::string_view table,
                                                            std::string_view name) {
  http::Request req;
  req.path = urlPathMap.find(table)->second;
  // Only one request is made: its first page is enough to tell no match, one match and several
  // apart.
  req.Query("name", std::string(name));
  Search found;
  if (auto st = Get(c, req, found, "datasources.netbox.Client.GetItem"); !st) {
    return Fail(st.error());
  }
  if (found.Results.empty()) return std::nullopt;
  return std::move(found.Results);
}

// Logs and returns the error for a name that several items share; the caller decides whether it
// fails the whole call or only that name.
Error Ambiguous(ClientState& c, std::string_view kind, std::string_view name) {
  Error err = Error::New(fmt::format("more than one NetBox {} is named '{}'", kind, name));
  c.log->Err("datasources.netbox.Client.GetItem: {}", err.Text());
  return err;
}

// The page size asked of a bulk search; NetBox caps it at its MAX_PAGE_SIZE (1000 by default).
constexpr std::string_view kBulkPageSize = "1000";

// The names split into batches whose escaped "name=" filters take at most kNameBatchBytes.
std::vector<std::vector<http::Header>> NameBatches(const std::vector<std::string>& names) {
  std::vector<std::vector<http::Header>> batches;
  std::size_t bytes = 0;
  for (const std::string& name : names) {
    // Each name costs its escaped length plus the six bytes of "&name=" (sizeof counts the
    // terminating NUL, hence the minus one). Example: "db1" costs 3 + 6 = 9 bytes.
    const std::size_t cost = http::QueryEscape(name).size() + sizeof("&name=") - 1;
    // A new batch starts when a name would overflow the current one; a single name costing more
    // than kNameBatchBytes still gets a batch of its own.
    if (batches.empty() || bytes + cost > kNameBatchBytes) {
      batches.emplace_back();
      bytes = 0;
    }
    batches.back().emplace_back("name", name);
    bytes += cost;
  }
  return batches;
}

// The items of one kind named in `wanted`, grouped by name, from lists filtered by batches of
// the names, or from the whole list when the names are `most` of the items and fill more than
// one batch.
template <class Search>
Result<std::map<std::string, decltype(Search::Results), std::less<>>> ItemsNamed(
    ClientState& c, std::string_view table, const std::vector<std::string>& wanted, bool most) {
  constexpr std::string_view kOp = "datasources.netbox.Client.GetItems";
  std::map<std::string, decltype(Search::Results), std::less<>> found;
  // No names, no requests.
  if (wanted.empty()) return found;
  // Views into wanted, which outlive the set: they remove repeated names and let each result be
  // matched without copying.
  const std::set<std::string_view> names(wanted.begin(), wanted.end());
  std::vector<std::vector<http::Header>> queries = NameBatches(wanted);
  // When the names fill several batches and are most of the items, one unfiltered listing replaces
  // the filtered ones; a single batch is always sent filtered.
  const bool whole_list = most && queries.size() > 1;
  if (whole_list) queries.assign(1, {});
  for (auto& query : queries) {
    const std::string what =
        whole_list ? "unfiltered" : fmt::format("filtered by {} names", query.size());
    // The page size goes on the first request only; Page takes every later page from NetBox's
    // links.
    query.emplace_back("limit", std::string(kBulkPageSize));
    auto list = Page<Search>(c, table, std::move(query), what, kOp);
    if (!list) return Fail(list.error());
    for (auto& item : *list) {
      const std::string name = item.GetName();
      // Items not asked for are skipped; several items with the same name are kept together so the
      // caller can report that name as ambiguous.
      if (names.contains(name)) found[name].push_back(std::move(item));
    }
  }
  return found;
}

// Looks up each address's prefix (one task per address); stores the list in the interface
// only when every task succeeded.
template <class Nic>
Status CompleteAddresses(Client& client, ClientState& c, Nic& nic, std::vector<IpAddress> list,
                         std::string_view place, SiteAnswers* sites = nullptr) {
  std::vector<platform::Task> tasks;
  // Tasks hold references into list, so it must not grow or move until RunTasks returns.
  tasks.reserve(list.size());
  for (IpAddress& addr : list) {
    // The interface walk of the primary-address lookups reads the family from the reference part.
    if (addr.Family) addr.Ref.AddressFamily = addr.Family->Value;
    // Each task completes its own address; the shared site cache, when given, is passed on to
    // every prefix lookup.
    tasks.emplace_back([&client, &addr, sites] { return ToError(client.GetPrefix(addr, sites)); });
  }
  // One failed task fails the whole interface; nic keeps its previous addresses because the move
  // below is skipped.
  if (Error err = platform::RunTasks(std::move(tasks), c.width)) {
    c.log->Err("{}: Received error when completing the addresses of interface {}: {}", place,
               nic.Base.NetBoxID, err.Text());
    return Fail(err);
  }
  nic.Addresses = std::move(list);
  return {};
}

template <class Nic>
Status AddressesOf(Client& client, ClientState& c, Nic& nic, std::string_view filter,
                   std::string_view place) {
  c.log->Debug("{}: Fetching addresses of interface {}.", place, nic.Base.NetBoxID);
  // One interface's addresses, filtered by interface_id or vminterface_id; unlike IfacesOf, no
  // limit is added to the query.
  auto list = Page<IpSearchResult>(c, "ip", ByID(filter, nic.Base.NetBoxID),
                                   DescribeID(filter, nic.Base.NetBoxID), place);
  if (!list) return Fail(list.error());
  return CompleteAddresses(client, c, nic, std::move(*list), place);
}

// The interfaces of a device or VM and all their addresses, read side by side (the addresses in
// one list for the whole item, then given to their interfaces in the list's order), then each
// address's prefix.
template <class Search, class ItemT>
Status IfacesOf(Client& client, ClientState& c, ItemT& item, std::string_view table,
                std::string_view filter, std::string_view place) {
  c.log->Debug("{}: Fetching interfaces of '{}'.", place, item.GetName());
  const std::uint64_t id = item.Base.NetBoxID;
  Result<decltype(Search::Results)> list;
  Result<std::vector<AssignedAddress>> addresses;
  std::vector<platform::Task> reads;
  // The two lists are read in parallel; the lambdas always return an empty Error and report
  // through list and addresses, which are checked once RunTasks returns.
  reads.emplace_back([&] {
    list = Page<Search>(c, table, ByID(filter, id), DescribeID(filter, id), place);
    return Error();
  });
  reads.emplace_back([&] {
    std::vector<http::Header> query = ByID(filter, id);
    query.emplace_back("limit", std::string(kBulkPageSize));
    addresses =
        Page<AssignedSearchResult>(c, "ip", std::move(query), DescribeID(filter, id), place);
    return Error();
  });
  platform::RunTasks(std::move(reads), 2);
  if (!list) return Fail(list.error());
  // Without interfaces the addresses are not needed, nor is their failure.
  if (!addresses && !list->empty()) {
    c.log->Err("{}: Received error when completing the interfaces of '{}': {}", place,
               item.GetName(), addresses.error().Text());
    return Fail(addresses.error());
  }
  // Addresses are grouped by their assigned interface in the list's order; an address with no
  // assigned interface is dropped.
  std::map<std::uint64_t, std::vector<IpAddress>> by_iface;
  if (addresses) {
    for (AssignedAddress& a : *addresses) {
      if (a.AssignedID) by_iface[*a.AssignedID].push_back(std::move(a.Address));
    }
  }
  // One site cache shared by all interfaces of this item.
  SiteAnswers sites;
  std::vector<platform::Task> tasks;
  tasks.reserve(list->size());
  for (auto& nic : *list) {
    // Each task takes its interface's entry out of by_iface; an interface with no addresses gets
    // an empty list and still runs CompleteAddresses.
    tasks.emplace_back([&client, &c, &nic, &by_iface, &sites, place] {
      auto own = by_iface.find(nic.Base.NetBoxID);
      std::vector<IpAddress> mine;
      if (own != by_iface.end()) mine = std::move(own->second);
      return ToError(CompleteAddresses(client, c, nic, std::move(mine), place, &sites));
    });
  }
  if (Error err = platform::RunTasks(std::move(tasks), c.width)) {
    c.log->Err("{}: Received error when completing the interfaces of '{}': {}", place,
               item.GetName(), err.Text());
    return Fail(err);
  }
  // Interfaces are stored only after every one of them has completed; the primary-address pass
  // below reads them from item.Ifaces.
  item.Ifaces = std::move(*list);
  tasks.clear();
  // getPrimaryIface runs against the stored interfaces once for each primary address the item
  // carries; absent ones are skipped.
  for (auto* ref : {&item.PrimaryIP, &item.PrimaryIP4, &item.PrimaryIP6}) {
    if (!*ref) continue;
    tasks.emplace_back([&item, ref] { return ToError(getPrimaryIface(item.Ifaces, **ref)); });
  }
  if (Error err = platform::RunTasks(std::move(tasks), c.width)) {
    c.log->Err("{}: Received error when parsing the primary addresses of '{}': {}", place,
               item.GetName(), err.Text());
    return Fail(err);
  }
  c.log->Info("{}: Found {} interface(s) for '{}'.", place, item.Ifaces.size(), item.GetName());
  return {};
}

Result<std::uint64_t> ParseID(std::string_view text) {
  std::uint64_t v = 0;
  // Accepts only a whole, non-empty decimal string: "42" gives 42, while "42a", "-1", "" and
  // values above 2^64-1 fail.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Fail(Error::New("not a decimal number"));
  }
  return v;
}

// The resolver table of the settings with its keys checked and parsed.
Status ParseResolverTable(const ResolverTable& in, ClientState& c) {
  // Keys are checked level by level: site ID, then "true" or "false" for private, then family "4"
  // or "6". Each resolver list must parse, but the texts are what is stored. Example:
  // DefResolvers["12"]["true"]["4"] lands in resolvers[12][true][4]. The first bad key stops the
  // walk and leaves the entries already added in c.resolvers.
  for (const auto& [site_text, by_privacy] : in) {
    auto site = ParseID(site_text);
    if (!site) {
      return Fail(Error::New(
          fmt::format("DefResolvers: the site ID \"{}\" is not a decimal number", site_text)));
    }
    for (const auto& [privacy, by_family] : by_privacy) {
      if (privacy != "true" && privacy != "false") {
        return Fail(Error::New(
            fmt::format("DefResolvers.{}: \"{}\" must be \"true\" (private) or \"false\"",
                        site_text, privacy)));
      }
      for (const auto& [family_text, list] : by_family) {
        if (family_text != "4" && family_text != "6") {
          return Fail(Error::New(fmt::format("DefResolvers.{}.{}: the family \"{}\" must be 4 or 6",
                                             site_text, privacy, family_text)));
        }
        if (auto parsed = ParseResolvers(list); !parsed) {
          return Fail(Error::New(fmt::format("DefResolvers.{}.{}.{}: {}", site_text, privacy,
                                             family_text, parsed.error().Text())));
        }
        c.resolvers[*site][privacy == "true"][family_text == "4" ? 4 : 6] = list;
      }
    }
  }
  return {};
}

}  // namespace

// ClientState, which holds a mutex, lives behind a pointer, so the Client can be moved while the
// state stays in place.
Client::Client() : state_(std::make_unique<ClientState>()) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

// Only the first non-null logger is taken; with none, the current logger (initially
// platform::Null()) stays.
void Client::AddLogger(std::initializer_list<platform::Logger*> loggers) {
  for (platform::Logger* l : loggers) {
    if (l != nullptr) {
      state_->log = l;
      return;
    }
  }
}

Status Client::Setup() {
  ClientState& c = *state_;
  std::lock_guard lock(c.mu);
  // Setup succeeds only once; every later call returns at once, so settings changed after a
  // successful Setup are not read again.
  if (c.set_up) return {};
  c.log->Debug("datasources.netbox.Client.Setup: Initializing NetBox handler.");
  // Clears the resolvers so a failed run leaves no half-parsed table; set_up stays false, so the
  // next call tries again.
  auto fail = [&](const Error& err) {
    c.log->Err(
        "datasources.netbox.Client.Setup: Received error when setting up the NetBox data "
        "source: {}",
        err.Text());
    c.resolvers.clear();
    return Fail(err);
  };
  // The codec validates the Client's own settings fields before anything is built.
  if (auto st = codec::Validate(*this); !st) return fail(st.error());
  if (auto st = ParseResolverTable(DefResolvers, c); !st) return fail(st.error());
  http::Settings hs;
  hs.base_url = BaseURL;
  hs.service = metrics::Upstream::kNetbox;
  hs.ca_file = CAFile;
  hs.connect_timeout = std::chrono::milliseconds(ConnectTimeoutMs);
  hs.total_timeout = std::chrono::milliseconds(TimeoutMs);
  hs.max_in_flight = static_cast<std::size_t>(MaxInFlight);
  hs.headers = {{"Accept", "application/json"}};
  // The answer cache is read here, so ShareAnswers takes effect only when called before the first
  // successful Setup.
  hs.answers = c.answers;
  auto h = http::Client::New(std::move(hs));
  if (!h) return fail(h.error());
  (*h)->SetAuth("Authorization", "Token " + Token);
  c.http = std::move(*h);
  // MaxInFlight bounds both the HTTP requests in flight and the width of task runs.
  c.width = static_cast<std::size_t>(MaxInFlight);
  c.max_pages = MaxPages;
  c.max_items = MaxItems;
  c.set_up = true;
  c.log->Info("datasources.netbox.Client.Setup: Successfully set up NetBox data source.");
  return {};
}

void Client::ShareAnswers(std::shared_ptr<http::AnswerCache> answers) {
  std::lock_guard lock(state_->mu);
  state_->answers = std::move(answers);
}

Result<ItemsByName> Client::GetItems(const std::vector<std::string>& names, bool most) {
  if (auto st = Setup(); !st) return Fail(st.error());
  ClientState& c = *state_;
  c.log->Debug("datasources.netbox.Client.GetItems: Fetching {} devices or virtual machines.",
               names.size());
  ItemsByName out;
  // Devices are searched first, and only names with no device are searched among the VMs, so a
  // name used by both resolves to the device.
  auto devices = ItemsNamed<DeviceSearchResult>(c, "servers", names, most);
  if (!devices) return Fail(devices.error());
  std::vector<std::string> rest;
  // Each name ends one of three ways: handed on to the VM search, given an ambiguity error for
  // that name alone, or given its single device.
  for (const std::string& name : names) {
    auto it = devices->find(name);
    if (it == devices->end()) {
      rest.push_back(name);
    } else if (it->second.size() > 1) {
      out.emplace(name, Fail(Ambiguous(c, "device", name)));
    } else {
      out.emplace(name, Item(std::move(it->second[0])));
    }
  }
  auto vms = ItemsNamed<VmSearchResult>(c, "vms", rest, most);
  if (!vms) return Fail(vms.error());
  // Names that match neither a device nor a VM are left out of the result.
  for (auto& [name, found] : *vms) {
    if (found.size() > 1) {
      out.emplace(name, Fail(Ambiguous(c, "virtual machine", name)));
    } else {
      out.emplace(name, Item(std::move(found[0])));
    }
  }
  return out;
}

Result<Item> Client::GetItem(std::string_view name) {
  if (auto st = Setup(); !st) return Fail(st.error());
  ClientState& c = *state_;
  constexpr std::string_view kOp = "datasources.netbox.Client.GetItem";
  c.log->Debug("{}: Fetching device or virtual machine '{}'.", kOp, name);
  auto ambiguous = [&](std::string_view kind) { return Fail(Ambiguous(c, kind, name)); };
  Result<Item> out;
  auto servers = FindByName<DeviceSearchResult>(c, "servers", name);
  if (!servers) return Fail(servers.error());
  // A device match wins over a VM of the same name; several matches of either kind are ambiguous.
  if (*servers) {
    if ((*servers)->size() > 1) return ambiguous("device");
    Emplace<Server>(out) = std::move((**servers)[0]);
    return out;
  }
  auto vms = FindByName<VmSearchResult>(c, "vms", name);
  if (!vms) return Fail(vms.error());
  if (*vms) {
    if ((*vms)->size() > 1) return ambiguous("virtual machine");
    Emplace<VM>(out) = std::move((**vms)[0]);
    return out;
  }
  // No match in either list is ErrNoMinion, wrapped with the name searched for.
  Error err = Error::Wrap(errs::ErrNoMinion,
                          fmt::format("no NetBox device or virtual machine is named '{}': {}", name,
                                      errs::ErrNoMinion.Text()));
  c.log->Err("{}: {}", kOp, err.Text());
  return Fail(err);
}

Status Client::GetIfaces(Server& s) {
  if (auto st = Setup(); !st) return st;
  // The two overloads differ only in the interface table and the filter that names the parent
  // item.
  return IfacesOf<ServerIfaceSearchResult>(*this, *state_, s, "servers_ifaces", "device_id",
                                           "datasources.netbox.Server.GetIfaces");
}

Status Client::GetIfaces(VM& vm) {
  if (auto st = Setup(); !st) return st;
  return IfacesOf<VmIfaceSearchResult>(*this, *state_, vm, "vms_ifaces", "virtual_machine_id",
                                       "datasources.netbox.VM.GetIfaces");
}

Status Client::GetAddresses(ServerNIC& nic) {
  if (auto st = Setup(); !st) return st;
  return AddressesOf(*this, *state_, nic, "interface_id",
                     "datasources.netbox.ServerNIC.GetAddresses");
}

Status Client::GetAddresses(VmNIC& nic) {
  if (auto st = Setup(); !st) return st;
  return AddressesOf(*this, *state_, nic, "vminterface_id",
                     "datasources.netbox.VmNIC.GetAddresses");
}

// Without a site cache, each call fetches its site itself.
Status Client::GetPrefix(IpAddress& addr) { return GetPrefix(addr, nullptr); }

Status Client::GetPrefix(IpAddress& addr, SiteAnswers* sites) {
  if (auto st = Setup(); !st) return st;
  ClientState& c = *state_;
  constexpr std::string_view kOp = "datasources.netbox.IpAddress.GetPrefix";
  http::Request req;
  req.path = urlPathMap.find("ip_prefix")->second;
  req.Query("contains", addr.Address);
  if (addr.VRF) {
    auto own = IpPrefix::Parse(addr.Address);
    if (!own) {
      c.log->Err("{}: Received error when parsing address '{}': {}", kOp, addr.Address,
                 own.error().Text());
      return Fail(own.error());
    }
    req.Query("prefix", own->Masked().String() + "/" + std::to_string(own->bits()));
    req.Query("vrf_id", std::to_string(addr.VRF->NetBoxID));
  }
  IpPrefixSearchResult found;
  if (auto st = Get(c, req, found, kOp); !st) return st;
  // Several matches leave the address without a new prefix and still count as success.
  if (found.Results.size() > 1) {
    c.log->Debug("{}: {} prefixes contain '{}': none is taken.", kOp, found.Results.size(),
                 addr.Address);
    return {};
  }
  // With no match, a Prefix already on the address is kept; the lookup ends here only when there
  // is none at all.
  if (found.Results.size() == 1) addr.Prefix = std::move(found.Results[0]);
  if (!addr.Prefix) return {};
  // The network settings come from the prefix's custom fields; whatever was read is stored before
  // the error check, so it stays even on failure.
  NetConfResult conf = GetNetConf(addr.Prefix->CustomFields);
  addr.NetConf = std::move(conf.conf);
  if (conf.err) {
    Error err = AboutPrefix(conf.err, addr);
    c.log->Err("{}: Received error when reading the network configuration: {}", kOp, err.Text());
    return Fail(err);
  }
  if (auto st = getDefault(addr, sites); !st) return Fail(AboutPrefix(st.error(), addr));
  return {};
}

Error AboutPrefix(const Error& err, const IpAddress& addr) {
  // Adds the prefix's text, its ID and the address to an error; without a prefix the error is
  // returned unchanged.
  if (!addr.Prefix) return err;
  return Error::Wrap(
      err, fmt::format("NetBox prefix \"{}\" (id {}) of the address \"{}\": {}",
                       addr.Prefix->Prefix, addr.Prefix->Base.NetBoxID, addr.Address, err.Text()));
}

Status Client::getDefault(IpAddress& addr, SiteAnswers* sites) {
  ClientState& c = *state_;
  constexpr std::string_view kOp = "datasources.netbox.IpAddress.getDefault";
  auto fail = [&](const Error& err) {
    c.log->Err("{}: Received error when computing the defaults of '{}': {}", kOp, addr.Address,
               err.Text());
    return Fail(err);
  };
  // A site with a URL is required, because its custom fields give the resolvers; the error says
  // whether the site itself or only its URL is missing.
  if (!addr.Prefix || !addr.Prefix->Facility || !addr.Prefix->Facility->URL) {
    // The site gives the resolvers of the prefix's addresses.
    return fail(
        Error::Wrap(errs::ErrInvalidNetBoxValue,
                    fmt::format("its field \"site\" {}: {}",
                                addr.Prefix && addr.Prefix->Facility ? "has no URL" : "is empty",
                                errs::ErrInvalidNetBoxValue.Text())));
  }
  IpAddressPrefix& prefix = *addr.Prefix;
  auto own = IpPrefix::Parse(addr.Address);
  if (!own) return fail(own.error());
  // The address without its length goes into the reference part, and the prefix's parsed form and
  // address range are filled in before the site is fetched.
  addr.Ref.IPAddress = own->addr();
  auto net = IpPrefix::Parse(prefix.Prefix);
  if (!net) return fail(net.error());
  prefix.IPPrefix = *net;
  prefix.IPRange = PrefixRange(*net);

  if (auto st = CheckURL(c, prefix.Facility->URL, "the prefix's site", kOp); !st) return st;
  http::Request req;
  req.path = *prefix.Facility->URL;
  req.sharing = http::Sharing::kShared;  // one site serves many addresses
  auto fetch = [&]() -> Result<Facility> {
    Facility site;
    if (auto st = Get(c, req, site, kOp); !st) return Fail(st.error());
    return site;
  };
  // With a cache, sites->Get is given the site URL and the fetch to run; without one, the site is
  // fetched directly.
  Result<Facility> fetched = sites ? sites->Get(req.path, fetch) : fetch();
  if (!fetched) return Fail(fetched.error());
  Facility site = std::move(*fetched);

  // An address without a family gets family 0, which no table key has, so it finds no fallback.
  const std::uint64_t family = addr.Family ? addr.Family->Value : 0;
  std::vector<std::string> fallback;
  // Fallback resolvers come from the settings table by the prefix's site ID, then by whether the
  // address is private, then by family; a missing level at any step leaves the fallback empty.
  if (auto s = c.resolvers.find(prefix.Facility->NetBoxID); s != c.resolvers.end()) {
    if (auto p = s->second.find(own->addr().IsPrivate()); p != s->second.end()) {
      if (auto f = p->second.find(family); f != p->second.end()) fallback = f->second;
    }
  }
  auto aboutSite = [&](const Error& err) {
    return Error::Wrap(err, fmt::format("its site \"{}\" (id {}): {}", site.Base.Name.value_or(""),
                                        site.Base.NetBoxID, err.Text()));
  };
  // Resolver texts come from the site's custom fields for this family, with the table entry given
  // as fallback; errors here name the site.
  auto texts = ResolverTexts(site.CustomFields, family, fallback);
  if (!texts) return fail(aboutSite(texts.error()));
  auto resolvers = ParseResolvers(*texts);
  if (!resolvers) return fail(aboutSite(resolvers.error()));
  // Default routes are derived from the prefix, its range and the address's own network settings,
  // and the parsed resolvers are then added.
  BaseNetConf dflt = DefaultRoutes(*net, *prefix.IPRange, addr.NetConf);
  dflt.Resolvers = std::move(*resolvers);
  addr.DefaultNetConf = std::move(dflt);
  return {};
}

TenantNames Client::GetTenant(Server& s) {
  // The tenant is fetched, then its group chain walked; a failure in either clears the tenant
  // name, while a group name read before the failure is kept.
  TenantNames out = FetchTenant(s);
  if (!out.err) out.err = ToError(GetTenantGroups(s));
  if (out.err) out.tenant.clear();  // as before the split: the group's name only
  return out;
}

TenantNames Client::GetTenant(VM& vm) {
  TenantNames out = FetchTenant(vm);
  if (!out.err) out.err = ToError(GetTenantGroups(vm));
  if (out.err) out.tenant.clear();  // as before the split: the group's name only
  return out;
}

TenantNames Client::FetchTenant(Server& s) {
  // A failed Setup is returned as the error, with empty names.
  if (auto st = Setup(); !st) return {.group = {}, .tenant = {}, .err = st.error()};
  return fetchTenant(s.Tenant, "datasources.netbox.Server.GetTenant");
}

TenantNames Client::FetchTenant(VM& vm) {
  if (auto st = Setup(); !st) return {.group = {}, .tenant = {}, .err = st.error()};
  return fetchTenant(vm.Tenant, "datasources.netbox.VM.GetTenant");
}

Status Client::GetTenantGroups(Server& s) {
  return tenantGroups(s.Tenant, "datasources.netbox.Server.GetTenant");
}

Status Client::GetTenantGroups(VM& vm) {
  return tenantGroups(vm.Tenant, "datasources.netbox.VM.GetTenant");
}

TenantNames Client::fetchTenant(std::optional<Tenant>& tenant, std::string_view place) {
  ClientState& c = *state_;
  TenantNames out;
  // An item with no tenant yields empty names and no error.
  if (!tenant) return out;
  if (auto st = CheckURL(c, tenant->Base.URL, "the tenant", place); !st) {
    out.err = st.error();
    return out;
  }
  http::Request req;
  req.path = *tenant->Base.URL;
  req.sharing = http::Sharing::kShared;
  Tenant fetched;
  if (auto st = Get(c, req, fetched, place); !st) {
    out.err = st.error();
    return out;
  }
  // The full tenant replaces the reference on the record, so the group-chain walk starts from the
  // fetched group.
  tenant = std::move(fetched);
  if (tenant->Group) out.group = tenant->Group->Base.Name.value_or("");
  out.tenant = tenant->Base.Name.value_or("");
  return out;
}

Status Client::tenantGroups(std::optional<Tenant>& tenant, std::string_view place) {
  // Only the group chain is walked; a tenant without a group is just logged.
  if (!tenant) return {};
  if (tenant->Group) {
    if (auto st = recurse(&*tenant->Group); !st) return st;
  }
  state_->log->Debug("{}: Tenant '{}' of group '{}'.", place, tenant->Base.Name.value_or(""),
                     tenant->Group ? tenant->Group->Base.Name.value_or("") : "");
  return {};
}

Status Client::populate(TenantGroup& group) {
  // A group is fetched into itself at most once; populated is set only after a successful read, so
  // a group whose read failed is tried again by a later walk.
  if (group.populated) return {};
  ClientState& c = *state_;
  constexpr std::string_view kOp = "datasources.netbox.TenantGroup.populate";
  if (auto st = CheckURL(c, group.Base.URL, "the tenant group", kOp); !st) return st;
  http::Request req;
  req.path = *group.Base.URL;
  req.sharing = http::Sharing::kShared;
  if (auto st = Get(c, req, group, kOp); !st) return st;
  group.populated = true;
  return {};
}

// Walks the chain up to a group without parent, each group in its full form. NetBox names a
// group's parent in its answer, so a chain that comes back to a group already seen, or that
// grows past kMaxGroupDepth, is refused rather than followed for ever.
Status Client::recurse(TenantGroup* group) {
  ClientState& c = *state_;
  constexpr std::string_view kOp = "datasources.netbox.TenantGroup.recurse";
  std::set<std::string> seen;
  int depth = 0;
  // The loop moves on to the Parent that populate has just filled in, because the step runs only
  // after the current group's fetch.
  for (TenantGroup* g = group; g != nullptr; g = g->Parent ? &*g->Parent : nullptr) {
    Error err;
    // With kMaxGroupDepth at 64, the 65th group is refused before it is fetched.
    if (++depth > kMaxGroupDepth) {
      err = Error::New(
          fmt::format("the tenant-group chain is deeper than {} groups", kMaxGroupDepth));
    } else if (g->Base.URL && !seen.insert(*g->Base.URL).second) {
      err = Error::New(fmt::format("the tenant group '{}' is its own ancestor",
                                   platform::UrlForText(*g->Base.URL)));
    }
    if (err) {
      c.log->Err("{}: {}", kOp, err.Text());
      return Fail(err);
    }
    if (auto st = populate(*g); !st) return st;
  }
  return {};
}

}  // namespace varnhold::netbox
