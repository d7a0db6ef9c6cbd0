#include "command/output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <type_traits>

#include "codec/dump.h"
#include "codec/json.h"
#include "codec/yaml.h"
#include "platform/write_all.h"

namespace varnhold::command {
namespace {

Error Errno(int err) { return Error::New(std::strerror(err)); }

// The encoders take the active alternative of the result; an absent one writes null. An
// explained record is written as its free-form value, or, in the debug form, as its own text.
template <class Fn>
auto Visit(const QueryResult& r, Fn&& fn) {
  return std::visit(
      [&](const auto& ref) {
        if constexpr (std::is_same_v<std::decay_t<decltype(ref)>, client::ExplanationRef>) {
          return ref ? fn(datasources::ExplanationValue(*ref)) : fn(codec::Value());
        } else {
          return ref ? fn(*ref) : fn(codec::Value());
        }
      },
      r);
}

// The debug text of an explained record; none for the other results.
std::optional<std::string> ExplainedDebug(const QueryResult& r) {
  const auto* ref = std::get_if<client::ExplanationRef>(&r);
  if (ref == nullptr) return std::nullopt;
  return *ref ? datasources::ExplanationDebug(**ref) : std::string("null\n");
}

// Flushes stdio first: results are written to the descriptor directly.
constexpr int kStdout = 1;

}  // namespace

OutFile& OutFile::operator=(OutFile&& o) noexcept {
  if (this != &o) {
    (void)Close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Status OutFile::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(Errno(errno));
  return {};
}

tl::expected<OutFile, OpenError> OpenOutFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return tl::unexpected(OpenError{
        OpenStep::kOpen, Error::New(fmt::format("open {}: {}", path, std::strerror(errno)))});
  }
  OutFile f(fd, path);
  if (::fchmod(fd, 0600) != 0) {
    return tl::unexpected(OpenError{
        OpenStep::kChmod, Error::New(fmt::format("chmod {}: {}", path, std::strerror(errno)))});
  }
  return f;
}

Status WriteResult(const QueryResult& result, std::string_view outFmt, OutFile* out,
                   std::ostream& stdout_stream, platform::Logger& log) {
  const bool to_file = out != nullptr && out->open();
  // Straight to the descriptor when the target is a file or the process's standard output.
  const bool direct = to_file || &stdout_stream == &std::cout;
  const int fd = to_file ? out->fd() : kStdout;
  if (!to_file) stdout_stream.flush();
  std::string text;  // the rendering, when it is not streamed
  Status st;
  if (outFmt == "debug") {
    if (to_file) {
      log.Debug("main: Writing debug result to '{}'.", out->path());
    } else {
      log.Debug("main: Writing debug result to STDOUT.");
    }
    // The user asked for the record itself, as with JSON and YAML: secrets are not masked here
    // (they are in every log entry).
    codec::DumpOptions opts;
    opts.ShowSecrets();
    if (auto explained = ExplainedDebug(result)) {
      text = std::move(*explained);
    } else {
      text = Visit(result, [&](const auto& v) { return codec::Dump(v, opts); });
    }
  } else if (outFmt == "json") {
    if (direct) {
      codec::JsonWriter w(fd, /*indent=*/true);
      Visit(result, [&](const auto& v) {
        codec::WriteJson(v, w);
        return 0;
      });
      st = w.Flush();
    } else {
      text = Visit(result, [](const auto& v) { return codec::ToJson(v, /*indent=*/true); });
    }
  } else if (outFmt == "yaml") {
    st = Visit(result, [&](const auto& v) {
      return direct ? codec::WriteYaml(v, fd) : codec::WriteYaml(v, &text);
    });
  } else {
    st = Fail(Error::New(fmt::format("unknown output format \"{}\"", outFmt)));
  }
  if (st && outFmt != "debug" && !to_file) text += "\n";
  if (st) {
    if (direct) {
      st = platform::WriteAll(fd, text);
      // A full or failing disk may only show when the file is closed.
      if (st && to_file) st = out->Close();
    } else {
      stdout_stream << text;
      stdout_stream.flush();
      if (!stdout_stream) st = Fail(Error::New("write error"));
    }
  }
  if (!st) {
    log.Err("main: Received error when writing {} result to '{}': {}", std::string(outFmt),
            to_file ? out->path() : std::string("STDOUT"), st.error().Text());
    return st;
  }
  return {};
}

Status handleServerErrors(const client::ServerError& srvErr,
                          const std::optional<std::string>& outFile, std::string_view outFmt,
                          platform::Logger& log, std::ostream& stdout_stream) {
  OutFile file;
  if (outFile) {
    auto opened = OpenOutFile(*outFile);
    if (!opened) {
      if (opened.error().step == OpenStep::kOpen) {
        log.Err(
            "handleServerErrors: Received error when trying to open out file '{}' for "
            "creation via write-only: {}",
            *outFile, opened.error().err.Text());
      } else {
        log.Err("handleServerErrors: Received error when applying explicit chmod to '{}': {}",
                *outFile, opened.error().err.Text());
      }
      return Fail(opened.error().err);
    }
    file = std::move(*opened);
  }
  std::string report;
  if (outFmt == "json") {
    auto compact = client::MarshalJSON(srvErr);
    if (!compact) {
      log.Err("handleServerErrors: Received error when marshaling to JSON: {}",
              compact.error().Text());
      return Fail(compact.error());
    }
    // Re-indent the compact form: parse it back into a value and write that indented.
    auto value = codec::ParseJson(compact->empty() ? "null" : *compact);
    if (!value) {
      log.Err("handleServerErrors: Received error when marshaling to JSON: {}",
              value.error().Text());
      return Fail(value.error());
    }
    report = codec::ToJson(*value, /*indent=*/true);
  } else if (outFmt == "yaml") {
    auto value = client::MarshalYAML(srvErr);
    auto st = value ? codec::WriteYaml(*value, &report) : codec::WriteYaml(codec::Value(), &report);
    if (!st) {
      log.Err("handleServerErrors: Received error when marshaling to YAML: {}", st.error().Text());
      return Fail(st.error());
    }
  } else {
    report = "\nReceived error(s) from server:\n\n";
    std::size_t n = 0;
    for (const auto& m : srvErr.Messages()) report += fmt::format("\t* #{}:\t{}\n", ++n, m);
    report += "\n";
  }
  if (file.open()) {
    Status st = platform::WriteAll(file.fd(), report);
    if (st) st = file.Close();
    if (!st) {
      log.Err("handleServerErrors: Received error when writing to '{}': {}", file.path(),
              st.error().Text());
    }
    return st;
  }
  stdout_stream << report << "\n";
  stdout_stream.flush();
  return {};
}

}  // namespace varnhold::command
