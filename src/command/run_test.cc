/*
 * Drives the command-line run in process through string streams, each test working in its own
 * temporary directory with no journal or syslog socket. The setup leaves the log to fall back to a
 * file in that directory. A table checks exit status, the whole of stdout and a search of stderr.
 * Other tests cover the help text, the log file's mode and contents, and clean-up when an
 * exception escapes during a query against a fake server. A last test forks and execs the built
 * binary to check the same exits at process level.
 */
#include "command/run.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/fake_server.h"
#include "version/version.h"

namespace varnhold::command {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Must match the message run.cc prints byte for byte.
constexpr const char* kNoPattern = "the required argument `minion_pattern` was not provided\n";
// The fatal-stop line: local date and time, then the error text.
constexpr const char* kFatalLine = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// `text` as a regular expression that matches exactly it.
std::string Quote(const std::string& text) {
  // Backslash-escapes regex metacharacters, e.g. "1.2 (x)" becomes "1\.2 \(x\)".
  std::string out;
  for (char c : text) {
    if (std::string_view(".+*?()[]{}|^$\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RunTest : public ::testing::Test {
 protected:
  // The directory name joins the pid and the test name so that concurrent runs cannot collide.
  // remove_all clears leftovers from an earlier crash. The working directory moves there because
  // the fallback log and relative paths resolve against it.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    dir_ = fs::temp_directory_path() /
           ("vh_run_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    // No journal and no syslog socket: the log falls back to ./varnhold_client.log.
    opts_.journal_socket = (dir_ / "no-journal.sock").string();
    opts_.syslog_socket = (dir_ / "no-dev-log").string();
  }
  void TearDown() override {
    // The old working directory is restored before the temporary one is removed.
    fs::current_path(old_cwd_);
    ::setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(dir_);
  }

  struct Outcome {
    int status;
    std::string out, err;
  };
  Outcome RunWith(std::vector<std::string> args) {
    // Run expects argv[0] to be the program name.
    args.insert(args.begin(), "varnhold");
    std::ostringstream out, err;
    int status = command::Run(args, out, err, opts_);
    return {status, out.str(), err.str()};
  }

  fs::path old_cwd_, dir_;
  std::string old_home_;
  RunOptions opts_;
};

TEST_F(RunTest, ExitsAndMessages) {
  const auto ver = version::Version().info;
  const std::string missing_sock = (fs::temp_directory_path() / "vh-none" / "x.sock").string();
  // A 151-character path: it canonicalizes, but then fails the Server validation.
  const std::string long_path = "/" + std::string(150, 'a');
  // out_re must match the whole of stdout (MatchesRegex), while err_re only needs to occur
  // somewhere in stderr (ContainsRegex). So "^$" demands an empty stderr.
  const struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_re;  // whole standard output, regex
    std::string err_re;  // searched in standard error
  } cases[] = {
      {{}, 1, kNoPattern, "^$"},
      {{"  \t "}, 1, kNoPattern, "^$"},
      {{"-d", "roster", "-r", "regex", ""}, 1, kNoPattern, "^$"},
      {{"-h"}, 0, "(.|\n)*match_pattern(.|\n)*", "^$"},
      {{"-v", "-V"}, 0, Quote(ver.Short()) + "\n", "^$"},
      {{"--version"}, 0, Quote(ver.Short()) + "\n", "^$"},
      {{"-f", "xml", "x"}, 2, "", std::string("xml(.|\n)*\n") + kFatalLine + ".*xml"},
      {{"-t", "UNIX", "x"}, 2, "", "UNIX"},
      {{"-d", "inventory", "x"}, 2, "", "inventory"},
      {{"-r", "fuzzy", "x"}, 2, "", "fuzzy"},
      {{"--bogus", "x"}, 2, "", "bogus"},
      {{"x", "-s"}, 2, "", std::string(kFatalLine) + "--server"},
      {{"x", "y"}, 2, "", "y"},
      {{"-s", "", "x"}, 2, "", std::string("^") + kFatalLine + "empty path\n$"},
      {{"-o", "", "x"}, 2, "", std::string("^") + kFatalLine + "empty path\n$"},
      {{"-s", "~no_such_user_vh42/x.sock", "x"},
       2,
       "",
       std::string("^") + kFatalLine + ".*unknown user.*no_such_user_vh42"},
      {{"-s", long_path, "x"},
       2,
       "",
       std::string(kFatalLine) +
           "Key: 'Args.Server' Error:Field validation for 'Server' failed on the "
           "'unix_addr\\|hostname_rfc1123\\|ip\\|http_url\\|hostname_port' tag"},
      {{"-t", "grpc", "x"}, 1, "Protocol currently not implemented.\n", "^$"},
      {{"-t", "tls", "x"}, 1, "Protocol currently not implemented.\n", "^$"},
      {{"-t", "http", "-s", "http://h:1/", "x"}, 1, "Protocol currently not implemented.\n", "^$"},
      // "--" ends the options: "-v" is the pattern, so no version is printed and the query runs
      // (against a socket that does not exist).
      {{"-s", missing_sock, "--", "-v"}, 2, "", kFatalLine},
  };
  for (const Case& c : cases) {
    std::string name;
    // Brackets make empty arguments visible in the trace, e.g. {"-s", "", "x"} shows as
    // "[-s][][x]".
    for (const auto& a : c.args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    Outcome o = RunWith(c.args);
    // Both streams are printed on a status mismatch to show why.
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    EXPECT_THAT(o.out, MatchesRegex(c.out_re));
    EXPECT_THAT(o.err, ContainsRegex(c.err_re));
  }
}

TEST_F(RunTest, HelpShowsTheDescriptionsButNotTheHiddenType) {
  Outcome o = RunWith({"--help"});
  EXPECT_EQ(o.status, 0);
  for (const char* text :
       {"Perform an inv(entory) (Salt/external pillar) or roster (salt-ssh) search.",
        "This WILL log VERY sensitive information, so be careful!",
        "If specified, use this address explicitly.", "* -t/--type=unix: IPC/UDS socket path",
        "IPv6 addresses must be enclosed in [square brackets].",
        "If making a Roster search (see -d/--data-service), specify the type of search.",
        "The output format to return the results in.",
        "If specified, write out to this file instead of STDOUT.", "Print the version and exit.",
        "Print detailed version info and exit.", "The minion ID for Inventory searches;",
        "the primary matching pattern otherwise."}) {
    EXPECT_THAT(o.out, HasSubstr(text));
  }
  // The connection type option stays out of the help text, description included.
  EXPECT_THAT(o.out, Not(HasSubstr("-t,--type")));
  EXPECT_THAT(o.out, Not(HasSubstr("The connection protocol")));
  // A plain string as matcher means equality: the detailed version plus a newline.
  EXPECT_THAT(RunWith({"-V"}).out, version::Version().info.Detail() + "\n");
}

TEST_F(RunTest, LogFileFallbackIsPrivateAndCarriesSourceLines) {
  // grpc ends with status 1, but only inside the query run, so all debug lines up to there are
  // logged first.
  Outcome o = RunWith({"-l", "-t", "grpc", "-o", "out/../res.json", "web01"});
  EXPECT_EQ(o.status, 1);
  const fs::path log = dir_ / "varnhold_client.log";
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // Only the permission bits are compared: owner read and write, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::string text = Slurp(log);
  // A log line is the date and time, the source path ending in src/command/run.cc with a line
  // number, then "VHClient [DEBUG]" and the message.
  EXPECT_THAT(text, ContainsRegex(std::string("(^|\n)") + kFatalLine +
                                  "[^ ]*/src/command/run\\.cc:[0-9]+: VHClient \\[DEBUG\\] "
                                  "main: Version:\n"));
  EXPECT_THAT(text, HasSubstr("main: Args before cleanup:\n(command.Args) {"));
  EXPECT_THAT(text, HasSubstr("main: Args after cleanup:\n"));
  EXPECT_THAT(text, HasSubstr("\"https://127.0.0.1:8443/\""));
  EXPECT_THAT(text, HasSubstr("\"" + (dir_ / "res.json").string() + "\""));

  // "~" and relative socket paths ("@" names included) become absolute before the client is
  // made; nothing listens there, so the run then stops fatally.
  ASSERT_EQ(::setenv("HOME", (dir_ / "home").c_str(), 1), 0);
  EXPECT_EQ(RunWith({"-l", "-s", "~/x.sock", "web01"}).status, 2);
  EXPECT_EQ(RunWith({"-l", "-s", "@vh", "web01"}).status, 2);
  // The log keeps lines from earlier runs in the same directory, so the first of these two runs
  // can still be checked after the second.
  text = Slurp(log);
  // The dump shows a string field with its byte length, so the expected length is computed from
  // the path itself.
  EXPECT_THAT(text, HasSubstr("Server: (*string) (len=" +
                              std::to_string((dir_ / "home/x.sock").string().size()) + ") \"" +
                              (dir_ / "home/x.sock").string() + "\""));
  EXPECT_THAT(text, HasSubstr("\"" + (dir_ / "@vh").string() + "\""));

  // Failures after the logger is up are logged before the fatal stop.
  o = RunWith({"-l", "-o", "", "web01"});
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(Slurp(log),
              HasSubstr("VHClient [ERROR] main: Received error when canonizing args.OutFile (''): "
                        "empty path\n"));
  // The same 151-character length as long_path, this time seen in the log.
  o = RunWith({"-l", "-s", "/" + std::string(150, 'b'), "web01"});
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(Slurp(log), HasSubstr("main: Received error when validating arguments: Key: "
                                    "'Args.Server'"));
}

TEST_F(RunTest, WithoutLoggingNothingIsWritten) {
  // Covers both a run that reaches the query and one that stops at the missing pattern.
  RunWith({"-t", "grpc", "x"});
  RunWith({});
  EXPECT_FALSE(fs::exists(dir_ / "varnhold_client.log"));
}

// An exception that escapes the query after its clean-up was registered (here the output
// stream throws; in the field, bad_alloc while decoding) is ended by Run: the fatal line, status
// 2, and the clean-up runs on the client and out file it owns, not on the query's dead locals
// (which the sanitizer build reports).
TEST_F(RunTest, CleanupOutlivesAnEscapingException) {
  // The fake server answers one query with one minion record; it expects the command "inventory"
  // because no data service was given.
  fakes::FakeServer srv(
      (dir_ / "srv.sock").string(),
      {.pieces = {{fakes::CraftResponse(
                       6, {{"data", R"({"ID":"web01","netbox":{"name":"web01"},"vault":{},)"
                                    R"("is_virtual":false})"}}),
                   {}}},
       .expect = fakes::ExpectedQuery{.cmd = "inventory", .ptrn = "web01"}});
  // Every write fails: overflow returns eof and xsputn writes nothing, so badbit is set. With
  // exceptions(badbit), the first output throws ios_base::failure.
  struct FailingBuf : std::streambuf {
    int overflow(int) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
  } failing;
  std::ostream out(&failing);
  out.exceptions(std::ios::badbit);
  std::ostringstream err;
  const std::vector<std::string> args = {"varnhold", "-s", srv.path(), "web01"};
  const int status = command::Run(args, out, err, opts_);
  EXPECT_EQ(status, 2);
  // stderr must hold exactly one fatal line and nothing else.
  EXPECT_THAT(err.str(), MatchesRegex(std::string(kFatalLine) + "[^\n]+\n"));
  // One request reached the server, and it recorded no protocol faults, so the client disconnected
  // properly during clean-up.
  EXPECT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.faults(), std::vector<std::string>{});
}

// The built program itself, exec'd as Salt runs it.
TEST_F(RunTest, BuiltBinary) {
  // VH_BINARY_DIR comes from the build.
  const std::string bin = std::string(VH_BINARY_DIR) + "/src/command/varnhold";
  ASSERT_TRUE(fs::exists(bin)) << bin;
  auto exec = [&](std::vector<std::string> args) {
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    pid_t pid = ::fork();
    // The child points stdout and stderr at files, then execs; 127 is reported when execv returns.
    if (pid == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> argv{const_cast<char*>(bin.c_str())};
      // args is a by-value copy, so data() gives the writable char* execv wants.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    // -1 marks a child that did not exit normally, e.g. one killed by a signal.
    return Outcome{WIFEXITED(ws) ? WEXITSTATUS(ws) : -1, Slurp(out), Slurp(err)};
  };
  // A smaller set than the in-process table; the version pattern only asks for one non-empty line.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out_re, err_re;
  } cases[] = {
      {{}, 1, kNoPattern, "^$"},
      {{"-h"}, 0, "(.|\n)*match_pattern(.|\n)*", "^$"},
      {{"-v", "-V"}, 0, "[^\n]+\n", "^$"},
      {{"-f", "xml", "x"}, 2, "", kFatalLine},
      {{"-s", "", "x"}, 2, "", std::string(kFatalLine) + "empty path\n$"},
  };
  for (const auto& c : cases) {
    Outcome o = exec(c.args);
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    EXPECT_THAT(o.out, MatchesRegex(c.out_re));
    EXPECT_THAT(o.err, ContainsRegex(c.err_re));
  }
}

}  // namespace
}  // namespace varnhold::command
