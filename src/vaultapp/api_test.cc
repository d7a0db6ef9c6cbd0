#include "vaultapp/api.h"

#include <gtest/gtest.h>

#include <string>

#include "codec/json.h"
#include "vaultapp/test_support.h"

namespace varnhold::vaultapp {
namespace {

using testing::Json;
using testing::VaultTest;

class VaultApiTest : public VaultTest {};

std::string JsonText(std::string_view text) {
  return codec::ToJson(codec::Value(std::string(text)), false);
}

// How a failed answer reads in the error of a request: Vault's "errors" texts as they are when
// short, on one line, cut when long; a proxy's page not at all. A 429 with Retry-After is sent
// again after the wait when that ends within the time-out, else fails at once, naming it.
TEST_F(VaultApiTest, FailedAnswersInErrorTexts) {
  const std::string long_text(300, 'x');
  const struct {
    const char* name;
    int status;
    std::string body;         // empty: the fake's own
    std::string retry_after;  // empty: none
    std::string want;         // the error text after "GET <url>: "; empty: the read succeeds
  } cases[] = {
      {"short errors as they are", 500, R"({"errors": ["internal error", "try later"]})", "",
       "500 Internal Server Error: internal error; try later"},
      {"a multi-line error on one line", 500,
       R"({"errors": [)" + JsonText("1 error occurred:\n\t* permission denied\n\n") + "]}", "",
       R"(500 Internal Server Error: 1 error occurred:\n\t* permission denied)"},
      {"long errors cut", 500, R"({"errors": [")" + long_text + R"("]})", "",
       "500 Internal Server Error: " + long_text.substr(0, 200) + "..."},
      {"a proxy's page left out", 502, "<html>" + long_text + "</html>", "", "502 Bad Gateway"},
      {"429 retried after Retry-After", 429, "", "0", ""},
      {"429 past the time-out", 429, "", "3600",
       "429 Too Many Requests (Retry-After: 3600 s is past the request's time-out): injected "
       "failure 429"},
  };
  ASSERT_OK(vc_.Setup());
  fake_->Control("POST", "/_fake/vault/logical", R"({"m/x": {"k": "v"}})");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fake_->Reset();
    std::string fault =
        R"({"fail_path": "^/v1/m/", "fail_count": 1, "fail_status": )" + std::to_string(k.status);
    if (!k.body.empty()) fault += R"(, "fail_body": )" + JsonText(k.body);
    if (!k.retry_after.empty()) {
      fault += R"(, "fail_headers": {"Retry-After": )" + JsonText(k.retry_after) + "}";
    }
    fake_->Config(fault + "}");
    auto read = vc_.Read("m", "x");
    // The fault was met; a 429 retried shows as a second request.
    EXPECT_EQ(Json(fake_->Control("GET", "/_fake/config")).Find("fail_count")->as_number().text,
              "0");
    EXPECT_EQ(Requests().size(), k.want.empty() ? 2u : 1u);
    if (k.want.empty()) {
      EXPECT_TRUE(read) << read.error().Text();
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Text(), "GET " + fake_->base_url() + "/v1/m/x: " + k.want);
    EXPECT_EQ(ResponseStatus(read.error()), k.status);
  }
}

}  // namespace
}  // namespace varnhold::vaultapp
