#include "command/exit.h"

#include <fmt/format.h>

#include <ctime>

namespace varnhold::command {

void Exits::RunCleanup() {
  while (!cleanup_.empty()) {
    auto fn = std::move(cleanup_.back());
    cleanup_.pop_back();
    fn();
  }
}

void Exits::Exit(int status) { throw ExitRequest{status}; }

void Exits::WriteFatalLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  err_ << fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text);
  err_.flush();
}

void Exits::Fatal(const Error& err) {
  WriteFatalLine(err.Text());
  RunCleanup();
  throw ExitRequest{2};
}

}  // namespace varnhold::command
