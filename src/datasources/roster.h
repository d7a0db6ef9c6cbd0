// Roster entries: how salt-ssh reaches one minion (host, login, sudo/TTY, keys, time-outs,
// thin directory, SSH options), the roster answer (a map from minion ID to entry), the
// server-side roster configuration shapes, and the building of an entry from a minion record.
//
// Encoded forms of an entry (`RosterMinion`): "host" plus the keys of its optional base part
// (`RosterBase`) at the entry's own level in JSON, XML and TOML; in YAML "SSH Host" and the
// base part nested under "rosterbase" (null when absent). Reading JSON creates the base part as
// soon as one base key is present. Every field is omitted when absent or empty, so an empty
// entry is "{}".
//
// `RosterSSHOption` is one text "name=value" in every format. `RosterMinionCfgOpts` (Salt
// minion options) is an object in JSON and YAML, one `opts` element holding the JSON text in
// XML (nothing when empty), and, in TOML, a table or a string holding that JSON text.
//
// Thread-safety: plain value types. An entry keeps raw links to the minion record, defaults and
// override it was built from; they must outlive the entry's use of them (Parse).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/hooks.h"
#include "codec/json_reader.h"
#include "codec/record.h"
#include "codec/value.h"
#include "datasources/keys.h"
#include "datasources/minion.h"
#include "platform/error.h"

namespace varnhold::datasources {

// The program-wide "true" that the sudo/TTY rules set; never modified.
inline constexpr bool defTrue = true;

// One SSH client option, "name=value".
struct RosterSSHOption {
  std::string OptionName;
  std::string Value;
  friend bool operator==(const RosterSSHOption&, const RosterSSHOption&) = default;
};
// Writing: name "=" value. Reading: split at the first "="; no "=" means all name and an empty
// value; nothing is trimmed; never fails.
std::string MarshalText(const RosterSSHOption& v);
Status UnmarshalText(RosterSSHOption& v, std::string_view text);

// Salt minion configuration options for the deployed minion.
struct RosterMinionCfgOpts {
  codec::Object Opts;
  bool empty() const { return Opts.empty(); }
  friend bool operator==(const RosterMinionCfgOpts&, const RosterMinionCfgOpts&) = default;
};
void EncodeJson(const RosterMinionCfgOpts& v, codec::JsonWriter& w);
Status DecodeJson(RosterMinionCfgOpts& v, codec::Value& in);
void EncodeYaml(const RosterMinionCfgOpts& v, codec::YamlWriter& w);
// JSON text (dumps, TOML strings). Reading replaces the map only on success.
std::string MarshalText(const RosterMinionCfgOpts& v);
Status UnmarshalText(RosterMinionCfgOpts& v, std::string_view text);
// XML (roster_xml.cc): an empty map writes nothing; reading needs a JSON object as the
// element's text and replaces the map only on success.
Status EncodeXml(const RosterMinionCfgOpts& v, codec::XmlWriter& w, std::string_view name);
Status DecodeXml(RosterMinionCfgOpts& v, const codec::XmlNode& node);

// The settings that defaults, overrides and entries share. Every field is optional.
struct RosterBase {
  std::optional<std::string> User;
  std::optional<std::string> Password;
  std::optional<std::uint16_t> Port;
  std::optional<bool> DoSudo;
  std::optional<std::string> SudoUser;
  std::optional<bool> DoTTY;
  std::optional<std::string> PrivateKey;
  std::optional<std::string> KeyPasswd;
  std::optional<std::uint64_t> Timeout;  // seconds
  std::optional<RosterMinionCfgOpts> MinionOptions;
  std::optional<std::string> ThinDir;
  std::optional<std::uint64_t> CmdUmask;
  std::optional<std::string> PrepScript;
  std::vector<std::string> PrepScriptArgs;
  std::optional<std::string> PathEnv;
  std::vector<RosterSSHOption> SshOptions;
  friend bool operator==(const RosterBase&, const RosterBase&) = default;
};

struct MinionOverride;

// One roster entry.
struct RosterMinion {
  std::optional<std::string> Host;
  std::optional<RosterBase> Base;

  // Links, never encoded: the record the entry was built from, the configured defaults and
  // this minion's override.
  const Minion* MinionLink = nullptr;
  const RosterBase* DefaultsLink = nullptr;
  const MinionOverride* OverrideLink = nullptr;

  // Runs the custom-field step (the sudo and TTY rules).
  Status Parse();

  friend bool operator==(const RosterMinion& a, const RosterMinion& b) {
    return a.Host == b.Host && a.Base == b.Base;
  }
};
// JSON: the base part's keys inline (an embedded part of the field table); reading creates the
// base part as soon as one of its keys is present.

// The custom-field step. Fails with errs::ErrNilRosterMinionApply on a null entry; an entry
// whose minion has no custom-field map (absent, not merely empty) is left unchanged. Otherwise
// a non-blank SudoUser sets DoSudo, and DoSudo true sets DoTTY.
Status applyCustomFields(RosterMinion* r);

// A roster answer: minion ID -> entry, in byte order of the IDs.
using RosterMap = std::map<std::string, RosterMinion>;

// Decodes a roster answer from JSON. Entries are decoded one by one as the parser completes
// them, so a roster of 100,000 minions is never held as one JSON tree beside the map. A repeated
// ID: the last one wins. Returns false for the JSON literal null (no map at all). On failure
// `out` is left untouched. With codec::TextAfterParse::kReleased the caller owns `text` and
// gives it up: the pages already decoded are handed back to the system on the way.
Result<bool> DecodeRosterJson(std::string_view text, RosterMap& out,
                              codec::TextAfterParse after = codec::TextAfterParse::kKept);

// The per-minion override of the roster configuration.
struct MinionOverride {
  RosterMinion Entry;
  std::vector<std::string> UnsetDefaults;  // names of defaults that do not apply

  // Runs the custom-field step on the override's entry.
  Status Parse();

  friend bool operator==(const MinionOverride&, const MinionOverride&) = default;
};

using CfgRosterMinions = std::map<std::string, MinionOverride>;

// The server's roster configuration.
struct RosterConfig {
  RosterBase Defaults;
  CfgRosterMinions Minions;
  friend bool operator==(const RosterConfig&, const RosterConfig&) = default;
};

// The outcome of building an entry: `entry` is the caller's entry that was filled in place, or
// `owned` when none was given. `err` is the custom-field step's error; the entry is filled
// either way.
struct RosterResult {
  RosterMinion* entry = nullptr;
  std::unique_ptr<RosterMinion> owned;
  Error err;
};

// Builds the roster entry of `m` on the first non-null entry of `dflt` (later ones are
// ignored) or on a fresh one: host from the primary IPv4, else IPv6 address, else the item's
// name; password from the Vault part's root password when there is one; the link to `m`; then
// the custom-field step. Other fields keep what the given entry held. `m` must outlive the
// entry's link.
RosterResult Roster(const Minion& m, std::initializer_list<RosterMinion*> dflt = {});

}  // namespace varnhold::datasources

namespace varnhold::codec {

template <>
struct Record<datasources::RosterBase> {
  static constexpr std::string_view kTypeName = "datasources.RosterBase";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    using B = datasources::RosterBase;
    constexpr std::string_view kRule = "omitempty";
    return std::tuple{
        F(&B::User, "User", Toml(A("user", "Remote Username", "user") | kOmit, "Username", kRule)),
        F(&B::Password, "Password",
          Toml(A("passwd", "Remote User Password", "passwd") | kOmit | kSecret, "Password", kRule)),
        F(&B::Port, "Port", Toml(A("port", "SSH Port", "port") | kOmit, "Port", kRule)),
        F(&B::DoSudo, "DoSudo", Toml(A("sudo", "Use Sudo?", "sudo") | kOmit, "Sudo", kRule)),
        F(&B::SudoUser, "SudoUser",
          Toml(A("sudo_user", "Remote Sudo Username", "sudoUser") | kOmit, "SudoUser", kRule)),
        F(&B::DoTTY, "DoTTY", Toml(A("tty", "Use TTY?", "tty") | kOmit, "UseTTY", kRule)),
        F(&B::PrivateKey, "PrivateKey",
          Toml(A("priv", "SSH Private Key", "privKey") | kOmit | kSecret, "PrivKey", kRule)),
        F(&B::KeyPasswd, "KeyPasswd",
          Toml(A("priv_passwd", "SSH Private Key Password", "privKeyPasswd") | kOmit | kSecret,
               "PrivKeyPassword", kRule)),
        F(&B::Timeout, "Timeout",
          Toml(A("timeout", "SSH Connect Timeout Seconds", "timeout") | kOmit, "Timeout", kRule)),
        F(&B::MinionOptions, "MinionOptions",
          Toml(K("minion_opts", "Minion Configuration Options", "opts") | kOmit, "MinionOpts",
               kRule)),
        F(&B::ThinDir, "ThinDir",
          Toml(A("thin_dir", "Minion Deploy Thin Directory", "thinDir") | kOmit, "ThinDir", kRule)),
        F(&B::CmdUmask, "CmdUmask",
          Toml(A("cmd_umask", "Command Umask", "umask") | kOmit, "Umask", kRule)),
        F(&B::PrepScript, "PrepScript",
          Toml(A("ssh_pre_flight", "Remote Preparation Script", "prepScript") | kOmit, "PrepScript",
               kRule)),
        F(&B::PrepScriptArgs, "PrepScriptArgs",
          Toml(K("ssh_pre_flight_args", "Remote Preparation Script Arguments", "scriptArgs>arg") |
                   kOmit,
               "PrepScriptArgs", kRule)),
        F(&B::PathEnv, "PathEnv",
          Toml(A("set_path", "PATH Environment Variable", "pathEnv") | kOmit, "PathEnvVar", kRule)),
        F(&B::SshOptions, "SshOptions",
          Toml(K("ssh_options", "SSH Options", "sshOptions>option") | kOmit, "SSHOpts", kRule)),
    };
  }();
};

template <>
struct Record<datasources::RosterMinion> {
  static constexpr std::string_view kTypeName = "datasources.RosterMinion";
  static constexpr std::string_view kXmlName = "minion";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    using R = datasources::RosterMinion;
    return std::tuple{
        F(&R::Host, "Host", Toml(A("host", "SSH Host", "sshHost") | kOmit, "SSHHost", "omitempty")),
        F(&R::Base, "RosterBase", Part()),
    };
  }();
};

template <>
struct Record<datasources::MinionOverride> {
  static constexpr std::string_view kTypeName = "datasources.MinionOverride";
  static constexpr std::string_view kXmlName = "override";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    using O = datasources::MinionOverride;
    return std::tuple{
        F(&O::Entry, "RosterMinion", Part()),
        F(&O::UnsetDefaults, "UnsetDefaults",
          Toml(K("unset_defaults", "Unset Defaults", "unset>key") | kOmit, "UnsetDefaults",
               "omitempty")),
    };
  }();
};

template <>
struct Record<datasources::RosterConfig> {
  static constexpr std::string_view kTypeName = "datasources.RosterConfig";
  static constexpr std::string_view kXmlName = "roster";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    using C = datasources::RosterConfig;
    return std::tuple{
        F(&C::Defaults, "Defaults", Toml(K("defaults", "Defaults", "defaults"), "Defaults")),
        F(&C::Minions, "Minions", Toml(K("minions", "Minions", "minions"), "Minions")),
    };
  }();
};

}  // namespace varnhold::codec
