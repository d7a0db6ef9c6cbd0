/*
 * Tests the logger and its default sink, which the cases show choosing, in turn, a journal socket,
 * a syslog socket, the first file candidate that can be created, and finally standard error. Each
 * test gets a fresh temporary directory, and the fixture's options point both daemon sockets at
 * paths inside it that nothing binds. A test therefore reaches a later fallback simply by not
 * binding a socket. Listen and Receive stand in for the daemons: a test binds a datagram socket,
 * aims the options at it, logs, and reads back one datagram.
 */
#include "platform/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/log_sinks.h"

namespace varnhold::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name joins the process id and the test's name, so concurrent runs and different tests
    // never share a directory; whatever a crashed earlier run left there is removed first.
    dir_ = fs::temp_directory_path() /
           ("vh_logger_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // These flags give file-sink lines the date, the time, the full source path and a space before
    // the program name, which the file test matches.
    opts_.flags = kLogDate | kLogTime | kLogLongFile | kLogMsgPrefix;
    // Both daemon paths lie in the test directory and are never bound by default, so neither
    // daemon is reachable unless a test calls Listen on one.
    opts_.journal_socket = (dir_ / "no-journal").string();
    opts_.syslog_socket = (dir_ / "no-log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A bound datagram socket standing in for the journal or syslog daemon.
  int Listen(const fs::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying stops one byte short of sun_path, so the zeroed address stays terminated; a longer
    // path would be cut short and bind to a different name.
    std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Raises the receive buffer to 1 MiB so that a datagram the logger sends waits whole in the
    // queue until Receive reads it.
    int big = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    return fd;
  }

  // One datagram; when it carries a file descriptor instead, that file's content.
  static std::string Receive(int fd) {
    // 1 MiB of room, matching the receive buffer Listen asks for; the string is cut to the
    // received length further down.
    std::string buf(1 << 20, '\0');
    iovec iov{buf.data(), buf.size()};
    // Room for exactly one passed descriptor; alignas keeps the cmsghdr reads aligned.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // MSG_DONTWAIT makes an empty queue return at once with the marker text, so a sink that sent
    // nothing fails the test's match instead of blocking it.
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) return "<nothing received>";
    // SCM_RIGHTS means the sender passed a file descriptor in place of inline data.
    if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr && c->cmsg_type == SCM_RIGHTS) {
      int passed = -1;
      std::memcpy(&passed, CMSG_DATA(c), sizeof(int));
      std::string out;
      char chunk[65536];
      // The descriptor is rewound before reading, so the content is read from its start whatever
      // offset the sender left behind.
      ssize_t r = 0;
      ::lseek(passed, 0, SEEK_SET);
      while ((r = ::read(passed, chunk, sizeof(chunk))) > 0)
        out.append(chunk, static_cast<std::size_t>(r));
      ::close(passed);
      // The prefix lets a test tell an entry passed by descriptor from one sent inline.
      return "memfd:" + out;
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  fs::path dir_;
  DefaultSinkOptions opts_;
};

TEST_F(LoggerTest, FileFallbackIsPrivateWithPrefixAndSourceLine) {
  const fs::path file = dir_ / "sub" / "client.log";
  // The first candidate cannot be created; the second one's folder is created on the way.
  opts_.candidates = {"/proc/version/not-a-dir/x.log", file.string()};
  MultiLogger log("VHClient", true);
  ASSERT_TRUE(log.AddSink("default", NewDefaultSink(opts_)));
  // Describe names the sink that was chosen, here the file together with its path.
  EXPECT_EQ(log.FindSink("default")->Describe(), "file " + file.string());

  // The logger records the caller's source location, so the expected line number is that of the
  // Debug call on the next line.
  const int line = __LINE__ + 1;
  log.Debug("main: Version:\n{}", "v1.2.3");
  log.Err("main: failed: {}", 42);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the log file.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::string text = Slurp(file);
  // kLogDate and kLogTime give YYYY/MM/DD HH:MM:SS at the start of a line.
  EXPECT_THAT(text, ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "));
  // kLogLongFile writes the whole source path, so only its tail is matched; the newline inside the
  // message is written as it is.
  EXPECT_THAT(text, HasSubstr("/src/platform/logger_test.cc:" + std::to_string(line) +
                              ": VHClient [DEBUG] main: Version:\nv1.2.3\n"));
  EXPECT_THAT(text, HasSubstr(": VHClient [ERROR] main: failed: 42\n"));

  // A second logger appends to the same file.
  MultiLogger again("VHClient", true);
  ASSERT_TRUE(again.AddSink("default", NewDefaultSink(opts_)));
  again.Info("main: again");
  // The first logger's entries are still present, so the second logger's open did not truncate the
  // file.
  EXPECT_THAT(Slurp(file), HasSubstr("main: failed: 42\n"));
  EXPECT_THAT(Slurp(file), HasSubstr("main: again\n"));
}

TEST_F(LoggerTest, LineHeaderFollowsFlags) {
  // 86400 * 365 seconds after the epoch is 1971-01-01 00:00:00 UTC, because 1970 has 365 days; the
  // kLogUTC cases expect exactly that.
  LogEntry e{Level::kInfo, "P", "msg", std::source_location::current(),
             std::chrono::system_clock::from_time_t(86400 * 365)};
  // MatchesRegex must match the whole line. Without kLogMsgPrefix the program name "P" opens the
  // line and the header follows it directly ("P1971/01/01 [INFO]"). With kLogMsgPrefix, "P " sits
  // just before the level ("logger_test.cc:N: P [INFO]").
  const struct {
    int flags;
    const char* re;
  } cases[] = {
      {0, "P\\[INFO\\] msg\n"},
      {kLogMsgPrefix, "P \\[INFO\\] msg\n"},
      {kLogDate | kLogUTC, "P1971/01/01 \\[INFO\\] msg\n"},
      {kLogTime | kLogMicroseconds | kLogUTC, "P00:00:00\\.000000 \\[INFO\\] msg\n"},
      {kLogShortFile | kLogMsgPrefix, "logger_test\\.cc:[0-9]+: P \\[INFO\\] msg\n"},
      {kLogLongFile, "P.+/logger_test\\.cc:[0-9]+: \\[INFO\\] msg\n"},
  };
  // The flags are printed on failure to show which case broke.
  for (const auto& c : cases) EXPECT_THAT(FormatLine(e, c.flags), MatchesRegex(c.re)) << c.flags;
}

TEST_F(LoggerTest, JournalGetsStructuredFieldsAndLargeEntriesByMemfd) {
  const fs::path sock = dir_ / "journal.sock";
  int server = Listen(sock);
  opts_.journal_socket = sock.string();
  MultiLogger log("VHClient", true);
  ASSERT_TRUE(log.AddSink("default", NewDefaultSink(opts_)));
  // With a socket bound at journal_socket, the journal sink is chosen ahead of syslog and files.
  EXPECT_EQ(log.FindSink("default")->Describe(), "journal");

  const int line = __LINE__ + 1;
  log.Warning("pkg.Op: two\nlines");
  std::string got = Receive(server);
  // Warning maps to syslog priority 4.
  EXPECT_THAT(got, HasSubstr("PRIORITY=4\n"));
  EXPECT_THAT(got, HasSubstr("CODE_LINE=" + std::to_string(line) + "\n"));
  EXPECT_THAT(got, HasSubstr("CODE_FILE="));
  // A value with a newline uses the length-prefixed form.
  std::string msg = "VHClient [WARNING] pkg.Op: two\nlines";
  // A journal field holding a newline is sent as name, newline, 64-bit little-endian length and
  // value; the length bytes are built here starting from the lowest byte.
  std::string len(8, '\0');
  for (int i = 0; i < 8; ++i)
    len[static_cast<std::size_t>(i)] = static_cast<char>(msg.size() >> (8 * i) & 0xff);
  EXPECT_THAT(got, HasSubstr("MESSAGE\n" + len + msg + "\n"));

  // A 4 MiB entry is four times what Receive reads in one datagram; the sink passes it through a
  // memory file, which Receive reports with the "memfd:" prefix.
  std::string big(4 << 20, 'x');
  log.Info("pkg.Op: {}", big);
  std::string large = Receive(server);
  EXPECT_EQ(large.substr(0, 6), "memfd:");
  EXPECT_THAT(large, HasSubstr("pkg.Op: " + big));
  ::close(server);
}

TEST_F(LoggerTest, SyslogSocketWhenNoJournal) {
  const fs::path sock = dir_ / "log";
  int server = Listen(sock);
  // Only the syslog socket is bound, and the journal path stays unbound.
  opts_.syslog_socket = sock.string();
  MultiLogger log("VHClient", true);
  ASSERT_TRUE(log.AddSink("default", NewDefaultSink(opts_)));
  log.Debug("main: hello {}", "there");
  // <15> is the user facility (1 * 8) plus debug (7), followed by an "Mmm dd hh:mm:ss" timestamp
  // and a tag with the process id in brackets.
  EXPECT_THAT(Receive(server),
              MatchesRegex("<15>[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [^ ]+\\[[0-9]+\\]: "
                           "VHClient \\[DEBUG\\] main: hello there"));
  ::close(server);
}

TEST_F(LoggerTest, StandardErrorIsTheLastResort) {
  const fs::path out = dir_ / "stderr.txt";
  // A plain file stands in for standard error so that its output can be read back.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  opts_.stderr_fd = fd;
  // The only candidate cannot be created, which leaves standard error.
  opts_.candidates = {"/proc/version/x/y.log"};
  MultiLogger log("VHClient", true);
  ASSERT_TRUE(log.AddSink("default", NewDefaultSink(opts_)));
  EXPECT_EQ(log.FindSink("default")->Describe(), "stderr");
  log.Info("main: to stderr");
  ::close(fd);
  EXPECT_THAT(Slurp(out), HasSubstr("VHClient [INFO] main: to stderr\n"));
}

TEST_F(LoggerTest, JournalStreamIsRecognisedByDeviceAndInode) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fds[1], &st), 0);
  // The expected JOURNAL_STREAM value is "device:inode" of the pipe's write end, the descriptor
  // that IsJournalStream is asked about.
  const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  // One extra character must make the match fail, so the whole value has to be compared and not
  // just its start.
  const std::string trailing = own + "x";
  // setenv changes the whole process, so the previous value is restored after the loop for later
  // tests.
  const char* saved = std::getenv("JOURNAL_STREAM");
  // The text is copied because setenv may invalidate the pointer that getenv returned.
  const std::string keep = saved ? saved : "";
  for (const auto& [value, want] : std::vector<std::pair<const char*, bool>>{
           {nullptr, false},
           {own.c_str(), true},
           {"1:2", false},
           {"", false},
           {trailing.c_str(), false},
       }) {
    if (value == nullptr) {
      ::unsetenv("JOURNAL_STREAM");
    } else {
      ::setenv("JOURNAL_STREAM", value, 1);
    }
    EXPECT_EQ(IsJournalStream(fds[1]), want) << (value ? value : "(unset)");
  }
  if (saved) {
    ::setenv("JOURNAL_STREAM", keep.c_str(), 1);
  } else {
    ::unsetenv("JOURNAL_STREAM");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(LoggerTest, DebugSwitchNullSinkAndSinkNames) {
  const fs::path file = dir_ / "x.log";
  opts_.candidates = {file.string()};
  MultiLogger quiet("VHClient", false);
  ASSERT_TRUE(quiet.AddSink("default", NewDefaultSink(opts_)));
  // The constructor's second argument as false leaves the debug level disabled, so Debug writes
  // nothing while Info still does.
  EXPECT_FALSE(quiet.Enabled(Level::kDebug));
  quiet.Debug("hidden");
  quiet.Info("shown");
  EXPECT_EQ(Slurp(file).find("hidden"), std::string::npos);
  EXPECT_THAT(Slurp(file), HasSubstr("shown"));

  // A second sink under a name already taken is refused with an error.
  auto dup = quiet.AddSink("default", NewNullSink());
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().Text(), HasSubstr("already exists"));

  MultiLogger null_only("VHClient", true);
  ASSERT_TRUE(null_only.AddSink("default", NewNullSink()));
  // A logger whose only sink is the null sink reports every level disabled; Null() gives such a
  // logger, and logging to it is dropped.
  EXPECT_FALSE(null_only.Enabled(Level::kError));
  EXPECT_FALSE(Null().Enabled(Level::kError));
  Null().Err("dropped {}", 1);
}

}  // namespace
}  // namespace varnhold::platform
