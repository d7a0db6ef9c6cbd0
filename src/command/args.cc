#include "command/args.h"

#include <CLI/CLI.hpp>

namespace varnhold::command {
namespace {

constexpr const char* kDescDataService =
    "Perform an inv(entory) (Salt/external pillar) or roster (salt-ssh) search.\n"
    "explain: where each value of a minion's record comes from; nothing is created.";
constexpr const char* kDescLogging =
    "If enabled, write debug information to a log (this is probably the system log mechanism). "
    "This WILL log VERY sensitive information, so be careful!";
constexpr const char* kDescType = "The connection protocol to use for -s/--server.";
constexpr const char* kDescServer =
    "If specified, use this address explicitly.\n"
    "* -t/--type=unix: IPC/UDS socket path\n"
    "* -t/--type=(http|grpc): base endpoint URL\n"
    "* -t/--type=tls: the server address and optional port (separated by colon)\n"
    "IPv6 addresses must be enclosed in [square brackets].";
constexpr const char* kDescRoster =
    "If making a Roster search (see -d/--data-service), specify the type of search.";
constexpr const char* kDescFormat = "The output format to return the results in.";
constexpr const char* kDescOut = "If specified, write out to this file instead of STDOUT.";
constexpr const char* kDescVersion = "Print the version and exit.";
constexpr const char* kDescDetail = "Print detailed version info and exit.";
constexpr const char* kDescTimeout =
    "Give up after this many seconds when connecting, sending or receiving (0: wait for ever).";
constexpr const char* kDescPattern =
    "The minion ID for Inventory searches;\n"
    "the minion ID for explain;\n"
    "the minion ID pattern for Roster searches (see -r/--roster-search);\n"
    "the primary matching pattern otherwise.";

// Leaves -t/--type out of the help text. (Hiding it through an empty group would also blank
// its name in the parser's error messages.)
class HelpFormatter final : public CLI::Formatter {
 public:
  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    if (opt->check_lname("type")) return {};
    return CLI::Formatter::make_option(opt, is_positional);
  }
};

std::string ProgramName(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return "varnhold";
  auto slash = argv[0].rfind('/');
  return slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
}

}  // namespace

ParseResult ParseArgs(const std::vector<std::string>& argv, Args& args, std::ostream& out,
                      std::ostream& err) {
  CLI::App app("", ProgramName(argv));
  app.set_help_flag("-h,--help", "Show this help message and exit.");
  app.formatter(std::make_shared<HelpFormatter>());
  const auto last = CLI::MultiOptionPolicy::TakeLast;

  app.add_option("-d,--data-service", args.DataService, kDescDataService)
      ->check(CLI::IsMember({"inv", "roster", "explain"}))
      ->capture_default_str()
      ->multi_option_policy(last);
  app.add_flag("-l,--logging", args.DoLog, kDescLogging)->multi_option_policy(last);
  app.add_option("-t,--type", args.ConnType, kDescType)
      ->check(CLI::IsMember({"unix", "http", "grpc", "tls"}))
      ->capture_default_str()
      ->multi_option_policy(last);
  std::string server;
  auto* server_opt =
      app.add_option("-s,--server", server, kDescServer)->expected(1)->multi_option_policy(last);
  app.add_option("-r,--roster-search", args.RosterSearchType, kDescRoster)
      ->check(CLI::IsMember({"literal", "glob", "regex"}))
      ->capture_default_str()
      ->multi_option_policy(last);
  app.add_option("-f,--format", args.OutFmt, kDescFormat)
      ->check(CLI::IsMember({"json", "yaml", "debug"}))
      ->capture_default_str()
      ->multi_option_policy(last);
  std::string out_file;
  auto* out_opt = app.add_option("-o,--out", out_file, kDescOut)->multi_option_policy(last);
  app.add_flag("-v,--version", args.Version, kDescVersion)->multi_option_policy(last);
  app.add_flag("-V,--detail", args.DetailVersion, kDescDetail)->multi_option_policy(last);
  app.add_option("--timeout", args.Timeout, kDescTimeout)
      ->type_name("SECONDS")
      ->multi_option_policy(last);
  app.add_option("match_pattern", args.SearchPtrn.Pattern, kDescPattern);

  // CLI11 wants the arguments after the program name, last one first.
  std::vector<std::string> rest;
  for (std::size_t i = argv.size(); i > 1; --i) rest.push_back(argv[i - 1]);
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e, out, err);
    return {ParseOutcome::kQuit, {}};
  } catch (const CLI::CallForAllHelp& e) {
    app.exit(e, out, err);
    return {ParseOutcome::kQuit, {}};
  } catch (const CLI::RequiredError& e) {
    app.exit(e, out, err);
    return {ParseOutcome::kQuit, {}};
  } catch (const CLI::ParseError& e) {
    app.exit(e, out, err);
    return {ParseOutcome::kError, e.what()};
  }
  if (server_opt->count() > 0) args.Server = server;
  if (out_opt->count() > 0) args.OutFile = out_file;
  return {};
}

}  // namespace varnhold::command
