/*
 * Tests ParseConfig on inline TOML with a fixed base_dir. One test sets most server values and
 * checks them, along with the defaults left when only data_dir is set. Another checks that each
 * bad setting yields a one-line error that starts with the expected text. A third checks that
 * events_listen needs the webhook secret and a numeric address.
 */
#include "server/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace varnhold::server {
namespace {

TEST(ConfigTest, ServerSettings) {
  // "@varnhold" passes through Anchor unchanged, while "m" becomes "/etc/varnhold/m". "root"
  // resolves to 0, 4242 goes to the resolver as text, and "0" as a group name resolves to 0.
  auto cfg = ParseConfig(R"([server]
data_dir = "m"
socket = "@varnhold"
workers = 3
fetch_threads = 5
fanout_threads = 7
cache_seconds = 0
stale_if_error_seconds = 600
write_timeout_ms = 1500
socket_group = 0
allowed_users = ["root", 4242]
allowed_groups = ["0"]
)",
                         "/etc/varnhold");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->data_dir, "/etc/varnhold/m");
  EXPECT_EQ(cfg->socket_path, "@varnhold");
  EXPECT_EQ(cfg->workers, 3u);
  EXPECT_EQ(cfg->fetch_threads, 5u);
  EXPECT_EQ(cfg->fanout_threads, 7u);
  EXPECT_EQ(cfg->cache.count(), 0);
  EXPECT_EQ(cfg->stale_if_error.count(), 600);
  EXPECT_EQ(cfg->write_timeout.count(), 1500);
  EXPECT_EQ(cfg->socket_group, gid_t{0});
  EXPECT_EQ(cfg->access.users, (std::vector<uid_t>{0, 4242}));
  EXPECT_EQ(cfg->access.groups, (std::vector<gid_t>{0}));

  // Only data_dir is set, so every other field shows its ServerConfig default.
  auto defaults = ParseConfig("[server]\ndata_dir = \"m\"\n", "/x");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->cache.count(), 60);
  EXPECT_EQ(defaults->stale_if_error.count(), 0);
  EXPECT_EQ(defaults->fanout_threads, 32u);
  EXPECT_TRUE(defaults->access.Open());
  EXPECT_FALSE(defaults->socket_group.has_value());
}

// A bad setting fails with one line that names it.
TEST(ConfigTest, BadSettingsAreNamed) {
  // Each expected error is a prefix, so a message may carry more text after it, such as the
  // example list after "must be a list".
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {"allowed_users = [\"no-such-user-vh\"]",
       "config: server.allowed_users: unknown user \"no-such-user-vh\""},
      {"allowed_users = \"salt\"", "config: server.allowed_users must be a list"},
      {"allowed_users = [1.5]", "config: server.allowed_users takes names or numeric IDs"},
      {"allowed_groups = [\"no-such-group-vh\"]",
       "config: server.allowed_groups: unknown group \"no-such-group-vh\""},
      {"socket_group = \"no-such-group-vh\"", "config: server.socket_group: unknown group"},
      {"cache_seconds = -1", "config: server.cache_seconds must be an integer from 0 to 86400"},
      {"stale_if_error_seconds = -5",
       "config: server.stale_if_error_seconds must be an integer from 0 to 604800"},
      {"workers = \"2\"", "config: server.workers must be an integer"},
      {"fanout_threads = 0", "config: server.fanout_threads must be an integer from 1 to 1024"},
      {"alowed_users = [\"salt\"]", "config: server.alowed_users is not a known setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // data_dir is always included so the required-data_dir check cannot mask the case under test.
    auto cfg = ParseConfig("[server]\ndata_dir = \"m\"\n" + c.line + "\n", "/x");
    ASSERT_FALSE(cfg);
    // rfind(c.error, 0) == 0 is a starts-with test.
    EXPECT_EQ(cfg.error().Text().rfind(c.error, 0), 0u) << cfg.error().Text();
    // Every error must stay on one line.
    EXPECT_EQ(cfg.error().Text().find('\n'), std::string::npos);
  }
}

// The webhook listener needs the secret its requests are signed with, hence NetBox sources.
TEST(ConfigTest, EventsListenNeedsTheWebhookSecret) {
  // There is no [sources] table, so the webhook secret is missing and the cross-table check fails.
  auto cfg = ParseConfig("[server]\ndata_dir = \"m\"\nevents_listen = \"127.0.0.1:9470\"\n", "/x");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(),
            "config: server.events_listen takes NetBox's signed webhooks: set WebhookSecretFile "
            "in [sources.netbox]");
  // A host name fails CheckEventsAddress inside ReadServer, which runs before the secret check, so
  // the address error is reported first.
  auto bad = ParseConfig("[server]\ndata_dir = \"m\"\nevents_listen = \"netbox:9470\"\n", "/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "config: server.events_listen must be a numeric address and port such as "
            "\"127.0.0.1:9470\" or \"[::1]:9470\", not \"netbox:9470\"");
}

}  // namespace
}  // namespace varnhold::server
