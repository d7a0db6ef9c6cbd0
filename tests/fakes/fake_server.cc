/*
 * Plays a scripted server on a Unix stream socket for tests. A background thread accepts one
 * client at a time and reads its request up to the length the request's own header announces. It
 * checks the request strictly with RequestFault, records it, then writes the script's byte pieces.
 * CraftResponse builds reply frames independently of the request reader, while Cursor and
 * ReadGroups walk the nested group, record and pair lengths of a request body. One byte written to
 * the shared stop pipe ends the accept loop, any pause and any held-open connection.
 */
#include "fakes/fake_server.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace varnhold::fakes {
namespace {

// Big-endian: 0x01020304 appends 01 02 03 04, the order every length and count uses in both
// directions.
void Put32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::uint32_t Get32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
  return v;
}

// Loops because send may take only part of the bytes; MSG_NOSIGNAL turns a client that already
// hung up into a false return instead of SIGPIPE.
bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Each pair is name length, value length, name, value and two zero lengths; the group header holds
// the record count and a group size that includes the 8-byte record header. For {"cmd","ls"} the
// record is 8+3+2+8 = 21 bytes, the group 16+21 = 37, the body with its 02 and 03 markers 39, and
// the whole reply 55.
std::string CraftResponse(std::uint8_t status, const Pairs& pairs, bool corrupt_crc) {
  std::string rec;
  for (const auto& [name, value] : pairs) {
    Put32(rec, static_cast<std::uint32_t>(name.size()));
    Put32(rec, static_cast<std::uint32_t>(value.size()));
    rec += name;
    rec += value;
    Put32(rec, 0);  // no original pairs
    Put32(rec, 0);
  }
  std::string group;
  Put32(group, 1);
  Put32(group, static_cast<std::uint32_t>(rec.size() + 8));
  Put32(group, static_cast<std::uint32_t>(pairs.size()));
  Put32(group, static_cast<std::uint32_t>(rec.size()));
  group += rec;
  std::string body = "\x02" + group + "\x03";
  // Covers the body from its 02 marker through its 03 marker, the same span RequestFault checks on
  // requests.
  std::uint32_t crc = static_cast<std::uint32_t>(libdeflate_crc32(0, body.data(), body.size()));
  if (corrupt_crc) crc ^= 0xdeadbeefu;
  std::string out;
  out.push_back(static_cast<char>(status));
  out.push_back('\x1b');
  Put32(out, crc);
  out.push_back('\x01');
  Put32(out, 1);
  Put32(out, static_cast<std::uint32_t>(group.size()));
  out += body;
  out.push_back('\x04');
  return out;
}

// Wants 9 bytes first: start marker, group count and body length of a request without a checksum.
// The 5-byte checksum prefix (1b and four bytes) shifts that by 5. Once the body length is known,
// the target is the whole frame: a plain request with a 20-byte body needs 9 + 20 + 3 = 32. A poll
// time-out, error or end of stream returns what was read, and extra bytes are kept for
// RequestFault's exact size check to reject.
std::string ReadFramedRequest(int fd, int timeout_ms) {
  std::string got;
  std::size_t want = 9;  // up to the body length of a request without checksum
  bool sized = false;
  char buf[4096];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (!sized) {
      std::size_t off = (!got.empty() && got[0] == '\x1b') ? 5 : 0;
      if (got.size() >= off + 9) {
        want = off + 12 + Get32(got, off + 5);
        sized = true;
      } else {
        want = off + 9;
      }
    }
  }
  return got;
}

namespace {

// Reads a request's elements front to back; each step fails (false) rather than read past the
// end of the element it is in.
class Cursor {
 public:
  // `end` is exclusive and every step checks the room left against it, so a cursor made by Part
  // cannot read past its element.
  Cursor(const std::string& s, std::size_t at, std::size_t end) : s_(&s), at_(at), end_(end) {}
  bool U32(std::uint32_t& v) {
    if (end_ - at_ < 4) return false;
    v = Get32(*s_, at_);
    at_ += 4;
    return true;
  }
  bool Bytes(std::uint32_t n, std::string& out) {
    if (end_ - at_ < n) return false;
    out = s_->substr(at_, n);
    at_ += n;
    return true;
  }
  // The next `n` bytes as an element of their own.
  bool Part(std::uint32_t n, Cursor& out) {
    if (end_ - at_ < n) return false;
    out = Cursor(*s_, at_, at_ + n);
    at_ += n;
    return true;
  }
  // True only when the element was consumed exactly, which catches length fields that overstate
  // their content.
  bool done() const { return at_ == end_; }

 private:
  const std::string* s_;
  std::size_t at_, end_;
};

// The pairs of the records of `count` groups filling `body`; "" or the fault.
std::string ReadGroups(Cursor body, std::uint32_t count, Pairs& pairs, std::uint32_t& records) {
  // A group is a record count and byte size, then records; a record is a pair count and byte size,
  // then pairs. `records` counts across all groups so the caller can demand exactly one.
  for (std::uint32_t g = 0; g < count; ++g) {
    std::uint32_t nrec = 0, size = 0;
    Cursor group = body;
    if (!body.U32(nrec) || !body.U32(size) || !body.Part(size, group)) {
      return "a group runs past the body";
    }
    for (std::uint32_t r = 0; r < nrec; ++r, ++records) {
      std::uint32_t npairs = 0, rsize = 0;
      Cursor record = group;
      if (!group.U32(npairs) || !group.U32(rsize) || !group.Part(rsize, record)) {
        return "a record runs past its group";
      }
      for (std::uint32_t i = 0; i < npairs; ++i) {
        std::uint32_t n = 0, v = 0;
        std::string name, value;
        if (!record.U32(n) || !record.U32(v) || !record.Bytes(n, name) || !record.Bytes(v, value)) {
          return "a pair runs past its record";
        }
        pairs.emplace_back(std::move(name), std::move(value));
      }
      if (!record.done()) return "a record's length is not that of its pairs";
    }
    if (!group.done()) return "a group's length is not that of its records";
  }
  if (!body.done()) return "the body length is not that of its groups";
  return "";
}

}  // namespace

// Checks size, start marker, exact length, the 02/03/04 markers, checksum, nested lengths, then
// the expected query, returning the first failure.
std::string RequestFault(const std::string& req, const std::optional<ExpectedQuery>& expect) {
  const bool summed = !req.empty() && req[0] == '\x1b';
  const std::size_t head = summed ? 5 : 0;  // the checksum marker and value come first
  if (req.size() < head + 12)
    return "the request is short (" + std::to_string(req.size()) + " bytes)";
  if (req[head] != '\x01') return "no message start marker";
  const std::uint32_t groups = Get32(req, head + 1);
  const std::uint32_t body = Get32(req, head + 5);
  const std::size_t start = head + 9;  // the body start marker
  // Exact equality rejects short reads and trailing bytes: without a checksum and with a 20-byte
  // body, start is 9 and the request must be 32 bytes.
  if (req.size() != start + body + 3) {
    return "the request is " + std::to_string(req.size()) + " bytes, its lengths make " +
           std::to_string(start + body + 3);
  }
  if (req[start] != '\x02' || req[start + body + 1] != '\x03' || req[start + body + 2] != '\x04') {
    return "a body or message end marker is missing";
  }
  if (summed) {
    const auto crc = static_cast<std::uint32_t>(libdeflate_crc32(0, req.data() + start, body + 2));
    if (crc != Get32(req, 1)) return "the checksum does not match the body";
  }
  Pairs pairs;
  std::uint32_t records = 0;
  if (std::string fault =
          ReadGroups(Cursor(req, start + 1, start + 1 + body), groups, pairs, records);
      !fault.empty()) {
    return fault;
  }
  if (!expect) return "";
  Pairs want = {{"cmd", expect->cmd}, {"ptrn", expect->ptrn}};
  if (expect->method) want.emplace_back("method", *expect->method);
  // The pair lists are compared in order, so reordered or extra pairs fail.
  if (groups != 1 || records != 1 || pairs != want) {
    std::string got;
    for (const auto& [name, value] : pairs) got += " " + name + "=" + value;
    return "not the query expected: " + std::to_string(groups) + " group(s), " +
           std::to_string(records) + " record(s), pairs" + got;
  }
  return "";
}

// A leading '@' names an abstract socket: it is overwritten with a NUL and the address length ends
// at the path, so no file is made or unlinked. Other paths unlink a leftover file so bind does not
// find the address in use.
FakeServer::FakeServer(std::string socket_path, Script script)
    : path_(std::move(socket_path)), script_(std::move(script)) {
  const bool abstract = !path_.empty() && path_[0] == '@';
  if (!abstract) ::unlink(path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (listen_fd_ < 0 || path_.size() >= sizeof addr.sun_path) {
    throw std::runtime_error("fake server: cannot create socket for " + path_);
  }
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  socklen_t len = sizeof addr;
  if (abstract) {
    addr.sun_path[0] = '\0';
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("fake server: cannot listen on " + path_ + ": " +
                             std::strerror(errno));
  }
  thread_ = std::thread([this] { Loop(); });
}

// The stop byte wakes the thread wherever it waits; joining before closing keeps it from polling a
// closed descriptor.
FakeServer::~FakeServer() {
  stopping_ = true;
  (void)::write(stop_pipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  if (path_.empty() || path_[0] != '@') ::unlink(path_.c_str());
}

std::vector<std::string> FakeServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> FakeServer::faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

// A readable stop pipe wins even when a client is waiting; poll errors just retry.
void FakeServer::Loop() {
  while (!stopping_) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Serve(fd);  // one client at a time is all the tests need
    ::close(fd);
  }
}

// A faulty request gets status 21 with one "error" pair instead of the script. Pauses wait on the
// stop pipe so destruction cuts them short. On return Loop closes the connection, which ends the
// stream.
void FakeServer::Serve(int fd) {
  if (script_.read_request) {
    std::string req = ReadFramedRequest(fd, 5000);
    std::string fault = RequestFault(req, script_.expect);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(req));
      if (!fault.empty()) faults_.push_back(fault);
    }
    if (!fault.empty()) {
      (void)WriteAll(fd, CraftResponse(21, {{"error", "fake server: " + fault}}));
      return;
    }
  }
  for (const auto& piece : script_.pieces) {
    if (piece.pause_before.count() > 0) {
      pollfd p{stop_pipe_[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(piece.pause_before.count())) > 0) return;
    }
    if (!WriteAll(fd, piece.bytes)) return;
  }
  if (script_.hold_open) {
    pollfd p{stop_pipe_[0], POLLIN, 0};
    (void)::poll(&p, 1, -1);
  }
}

}  // namespace varnhold::fakes
