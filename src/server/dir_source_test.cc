#include "server/dir_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "server/test_sources.h"

namespace varnhold::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A FIFO named like a record is skipped at once: opening it must not wait for a writer (that
// would hold a reload, and with it the stop, for ever).
TEST(DirMinionSourceTest, SkipsFifoWithoutBlocking) {
  const fs::path dir = fs::temp_directory_path() / ("vh-dirsrc-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "web01.json") << testing::MinimalRecordJson("web01");
  ASSERT_EQ(::mkfifo((dir / "x.json").c_str(), 0600), 0);
  DirMinionSource src(dir.string(), nullptr);
  auto loaded = std::async(std::launch::async, [&] { return src.Load(); });
  if (loaded.wait_for(5s) != std::future_status::ready) {
    std::ofstream(dir / "x.json") << "{}";  // let the stuck reader go before failing
    FAIL() << "Load blocked on a FIFO";
  }
  EXPECT_TRUE(loaded.get());
  EXPECT_EQ(src.List(), std::vector<std::string>{"web01"});
  ASSERT_TRUE(src.TryGet("web01").has_value());
  const auto found = src.Get("web01");
  ASSERT_TRUE(found);
  const MinionEntryPtr& entry = *found;
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->answer.empty());  // encoded once, at load
  fs::remove_all(dir);
}

}  // namespace
}  // namespace varnhold::server
