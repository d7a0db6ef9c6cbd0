// The licensing part of a minion record (`Minion` of this package): the licences assigned to
// one minion, keyed by licence name, with their related objects and the two date types.
//
// Date forms:
//   LicenseDate      text "2024-05-01";           JSON {"datetime": text, "formatted": text}
//   LicenseDateTime  text "2024-05-01 13:45:00";  JSON {"datetime": text,
//                                                        "formatted": "2024-05-01 01:45 PM"}
// Both are read as UTC. Reading JSON takes "datetime" when present (its parse error is final),
// else "formatted"; an object with neither fails with errs::ErrInvalidLicenseTime.
// `OptLicenseDate` is an optional date whose text form is empty when absent: the licence's
// purchase date is written as an empty XML attribute rather than left out.
//
// Thread-safety: plain value types; concurrent reads are safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "codec/hooks.h"
#include "codec/record.h"
#include "datasources/keys.h"
#include "platform/error.h"

namespace varnhold::licenses {

// A calendar date (midnight UTC).
struct LicenseDate {
  std::chrono::sys_days Day{};
  friend bool operator==(const LicenseDate&, const LicenseDate&) = default;
};

// A date and time of day, UTC, to the second.
struct LicenseDateTime {
  std::chrono::sys_seconds Time{};
  friend bool operator==(const LicenseDateTime&, const LicenseDateTime&) = default;
};

// An optional LicenseDate that writes empty text (XML) or null (JSON, YAML) when absent.
struct OptLicenseDate {
  std::optional<LicenseDate> Date;
  bool has_value() const { return Date.has_value(); }
  friend bool operator==(const OptLicenseDate&, const OptLicenseDate&) = default;
};

inline constexpr std::string_view kDateLayout = "2006-01-02";
inline constexpr std::string_view kDateTimeLayout = "2006-01-02 15:04:05";
inline constexpr std::string_view kDateTime12Layout = "2006-01-02 03:04 PM";

// Text forms. Reading empty text leaves the value unchanged; other text must match the form
// exactly or the parse error is returned and the value is unchanged.
std::string MarshalText(const LicenseDate& v);
Status UnmarshalText(LicenseDate& v, std::string_view text);
std::string MarshalText(const LicenseDateTime& v);
Status UnmarshalText(LicenseDateTime& v, std::string_view text);
std::string MarshalText(const OptLicenseDate& v);
Status UnmarshalText(OptLicenseDate& v, std::string_view text);

// "2024-05-01 01:45 PM".
std::string Formatted12(const LicenseDateTime& v);

// JSON forms (objects with "datetime" and "formatted").
void EncodeJson(const LicenseDate& v, codec::JsonWriter& w);
Status DecodeJson(LicenseDate& v, codec::Value& in);
void EncodeJson(const LicenseDateTime& v, codec::JsonWriter& w);
Status DecodeJson(LicenseDateTime& v, codec::Value& in);
void EncodeJson(const OptLicenseDate& v, codec::JsonWriter& w);
Status DecodeJson(OptLicenseDate& v, codec::Value& in);
void EncodeYaml(const OptLicenseDate& v, codec::YamlWriter& w);

// Id and name of a licence or of a related object.
struct BaseObject {
  std::uint64_t ID = 0;
  std::string Name;
  friend bool operator==(const BaseObject&, const BaseObject&) = default;
};

struct LicenseActions {
  bool CanCheckout = false;
  bool CanCheckin = false;
  bool CanClone = false;
  bool CanUpdate = false;
  bool CanDelete = false;
  friend bool operator==(const LicenseActions&, const LicenseActions&) = default;
};

struct License {
  BaseObject Base;
  std::optional<BaseObject> Company;
  std::optional<BaseObject> Manufacturer;
  std::string LicenseKey;
  std::string OrderID;
  std::string PurchaseID;
  OptLicenseDate PurchaseDate;
  std::optional<LicenseDate> TerminationDate;
  std::optional<BaseObject> Depreciation;
  std::optional<std::string> PurchaseCost;
  std::optional<std::string> PurchaseCostNum;
  std::string Notes;
  std::optional<LicenseDate> ExpirationDate;
  std::uint64_t Seats = 0;
  std::int64_t FreeSeats = 0;
  std::string LicenseeName;
  std::string LicenseeEmail;
  bool IsReassignable = false;
  bool IsMaintained = false;
  std::optional<BaseObject> Supplier;
  std::optional<BaseObject> Category;
  std::optional<LicenseDateTime> Created;
  std::optional<LicenseDateTime> Updated;
  bool UserCheckout = false;
  std::optional<LicenseActions> Actions;
  friend bool operator==(const License&, const License&) = default;
};

struct Minion {
  std::string ID;
  std::optional<std::map<std::string, License>> Licenses;
  friend bool operator==(const Minion&, const Minion&) = default;
};

}  // namespace varnhold::licenses

namespace varnhold::codec {

template <>
struct Record<licenses::BaseObject> {
  static constexpr std::string_view kTypeName = "licenses.BaseObject";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        F(&licenses::BaseObject::ID, "ID", A("id", "ID", "id")),
        F(&licenses::BaseObject::Name, "Name", A("name", "Name", "name")),
    };
  }();
};

template <>
struct Record<licenses::LicenseActions> {
  static constexpr std::string_view kTypeName = "licenses.LicenseActions";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    using L = licenses::LicenseActions;
    return std::tuple{
        F(&L::CanCheckout, "CanCheckout", A("checkout", "Can Checkout?", "checkout")),
        F(&L::CanCheckin, "CanCheckin", A("checkin", "Can Checkin?", "checkin")),
        F(&L::CanClone, "CanClone", A("clone", "Can Clone?", "clone")),
        F(&L::CanUpdate, "CanUpdate", A("update", "Can Update?", "update")),
        F(&L::CanDelete, "CanDelete", A("delete", "Can Delete?", "delete")),
    };
  }();
};

template <>
struct Record<licenses::License> {
  static constexpr std::string_view kTypeName = "licenses.License";
  static constexpr std::string_view kXmlName = "License";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    using L = licenses::License;
    return std::tuple{
        F(&L::Base, "BaseObject", Part()),
        F(&L::Company, "Company", K("company", "Company", "company")),
        F(&L::Manufacturer, "Manufacturer", K("manufacturer", "Manufacturer", "mfgr")),
        F(&L::LicenseKey, "LicenseKey", K("product_key", "License Key", "licenseKey") | kSecret),
        F(&L::OrderID, "OrderID", A("order_number", "Order ID", "orderId")),
        F(&L::PurchaseID, "PurchaseID", A("purchase_order", "Purchase ID", "purchaseId")),
        F(&L::PurchaseDate, "PurchaseDate", A("purchase_date", "Purchase Date", "purchaseDate")),
        F(&L::TerminationDate, "TerminationDate",
          K("termination_date", "Termination Date", "terminationDate")),
        F(&L::Depreciation, "Depreciation", K("depreciation", "Depreciation", "depreciation")),
        F(&L::PurchaseCost, "PurchaseCost", A("purchase_cost", "Purchase Cost", "purchaseCost")),
        F(&L::PurchaseCostNum, "PurchaseCostNum",
          A("purchase_cost_numeric", "Purchase Cost (Numeric)", "purchaseCostNum")),
        F(&L::Notes, "Notes", K("notes", "Notes", "notes")),
        F(&L::ExpirationDate, "ExpirationDate",
          K("expiration_date", "Expiration Date", "expirationDate")),
        F(&L::Seats, "Seats", A("seats", "Seats", "seats")),
        F(&L::FreeSeats, "FreeSeats", A("free_seats_count", "Free Seats", "freeSeats")),
        F(&L::LicenseeName, "LicenseeName", A("license_name", "Licensee Name", "licenseeName")),
        F(&L::LicenseeEmail, "LicenseeEmail",
          A("license_email", "Licensee Email", "licenseeEmail")),
        F(&L::IsReassignable, "IsReassignable",
          A("reassignable", "Is Reassignable?", "reassignable")),
        F(&L::IsMaintained, "IsMaintained", A("maintained", "Is Maintained?", "maintained")),
        F(&L::Supplier, "Supplier", K("supplier", "Supplier", "supplier")),
        F(&L::Category, "Category", K("category", "Category", "category")),
        F(&L::Created, "Created", K("created_at", "Created", "created")),
        F(&L::Updated, "Updated", K("updated_at", "Updated", "updated")),
        F(&L::UserCheckout, "UserCheckout",
          A("user_can_checkout", "User Can Checkout?", "userCheckout")),
        F(&L::Actions, "Actions", K("available_actions", "Allowed Actions", "allowedActions")),
    };
  }();
};

template <>
struct Record<licenses::Minion> {
  static constexpr std::string_view kTypeName = "licenses.Minion";
  static constexpr std::string_view kXmlName = "Minion";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        F(&licenses::Minion::ID, "ID", K("mid", "Minion ID", "mid")),
        F(&licenses::Minion::Licenses, "Licenses", K("licenses", "Licenses", "licenses")),
    };
  }();
};

}  // namespace varnhold::codec
