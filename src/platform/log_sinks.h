// Log sinks for MultiLogger.
//
// The default sink picks the first destination that works, in this order:
//   1. the systemd journal, spoken to in its native datagram protocol on its socket
//      (structured fields: MESSAGE, PRIORITY, CODE_FILE, CODE_LINE, CODE_FUNC, SYSLOG_IDENTIFIER);
//   2. the system log socket ("/dev/log") when it exists, in the local syslog line format;
//   3. the first candidate file that can be opened for appending (created with permission 0600,
//      its folder created when missing);
//   4. standard error.
// The log flags (a bit set: date 1, time 2, ...) shape the header of the file and standard-error
// forms: date, time, long or short source file with line, UTC, and where the prefix goes. The journal
// and syslog carry time and source in their own ways.
//
// Thread-safety: a sink is not synchronised itself; MultiLogger serialises calls to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/logger.h"

namespace varnhold::platform {

// Log flag bits.
inline constexpr int kLogDate = 1;          // 2009/01/23
inline constexpr int kLogTime = 2;          // 01:23:23
inline constexpr int kLogMicroseconds = 4;  // 01:23:23.123123 (implies the time)
inline constexpr int kLogLongFile = 8;      // /a/b/c/d.cc:23
inline constexpr int kLogShortFile = 16;    // d.cc:23 (wins over the long form)
inline constexpr int kLogUTC = 32;          // date and time in UTC instead of local time
inline constexpr int kLogMsgPrefix = 64;    // prefix right before the message, not at line start

struct DefaultSinkOptions {
  int flags = 0;
  std::vector<std::string> candidates;
  std::string journal_socket = "/run/systemd/journal/socket";
  std::string syslog_socket = "/dev/log";
  // Where the last resort writes; a test may point it at a file.
  int stderr_fd = 2;
};

// Never fails today (standard error is always the last resort); the Result leaves room for a
// destination that must not be silently replaced.
Result<std::unique_ptr<Sink>> NewDefaultSink(const DefaultSinkOptions& opts);
std::unique_ptr<Sink> NewNullSink();

// Whether `fd` is the stream the systemd journal reads: JOURNAL_STREAM, which the service
// manager sets to "<device>:<inode>" of the stream it connects, names that file. The journal
// stamps each line itself, so a line written there needs no time of its own.
bool IsJournalStream(int fd);

// One line of the file/standard-error form (with its trailing newline), for tests and reuse.
std::string FormatLine(const LogEntry& entry, int flags);

}  // namespace varnhold::platform
