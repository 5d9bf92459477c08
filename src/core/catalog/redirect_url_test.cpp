#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/catalog/redirect_url.hpp"

namespace ow::core {
namespace {

struct Case {
  std::string pasted;
  std::string href;    // empty: a parse error
  std::string error;
};

TEST(RedirectUrl, Normalisation) {
  const std::vector<Case> cases = {
      {"  https://example.com/cb?code=1\n", "https://example.com/cb?code=1", ""},
      {"myapp://callback?code=x", "myapp://callback?code=x", ""},
      {"HTTP://Example.COM:80/x", "http://example.com/x", ""},
      {"localhost:8080/callback?code=abc&state=s", "http://localhost:8080/callback?code=abc&state=s", ""},
      {"LOCALHOST:8080/cb", "http://localhost:8080/cb", ""},
      {"127.0.0.1:1455/auth/callback?code=c", "http://127.0.0.1:1455/auth/callback?code=c", ""},
      {"[::1]:9000/cb", "http://[::1]:9000/cb", ""},
      {"::1/cb?x=1", "http://[::1]/cb?x=1", ""},
      {"::1:8080/cb", "", "empty host"},
      {"example.com/cb", "https://example.com/cb", ""},
      {"example.com", "https://example.com/", ""},
      {"localhost:", "https://localhost/", ""},
      {"localhost:abc/cb", "", "invalid port number"},
      {"1http://example.com/x", "https://1http//example.com/x", ""},
      {"bad scheme://x", "", ""},
      {"https://", "", "empty host"},
      {"https://host:99999/", "", "invalid port number"},
  };
  for (const auto& c : cases) {
    auto r = normalize_pasted_redirect_url(c.pasted);
    if (!c.href.empty()) {
      ASSERT_TRUE(r) << c.pasted << ": " << r.error().message;
      EXPECT_EQ(r->href, c.href) << c.pasted;
    } else {
      EXPECT_FALSE(r) << c.pasted << " -> " << (r ? r->href : "");
      if (!r && !c.error.empty()) {
        EXPECT_EQ(r.error().message, c.error) << c.pasted;
      }
    }
  }
  auto parts = *normalize_pasted_redirect_url("localhost:1455/cb?code=a#frag");
  EXPECT_EQ(parts.scheme, "http");
  EXPECT_EQ(parts.host, "localhost");
  EXPECT_EQ(parts.port, 1455);
  EXPECT_EQ(parts.query, "code=a");
  EXPECT_EQ(parts.fragment, "frag");
}

TEST(Base64Field, Texts) {
  EXPECT_EQ(rl::to_json(rl::Bytes{{'a', 'b', 'c'}}), R"("YWJj")");
  EXPECT_EQ(rl::to_json(rl::Bytes{}), R"("")");
  EXPECT_EQ(rl::to_json(rl::Bytes{{1, 2}}), R"("AQI=")");
  EXPECT_EQ(rl::from_json<rl::Bytes>(R"("YWJj")").data, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(rl::try_from_json<rl::Bytes>(R"("YWI")").error().message, "Invalid padding");
  EXPECT_EQ(rl::try_from_json<rl::Bytes>(R"("YW\nJj")").error().message, "Invalid symbol 10, offset 2.");
  EXPECT_EQ(rl::try_from_json<rl::Bytes>(R"("YW-j")").error().message, "Invalid symbol 45, offset 2.");
  EXPECT_EQ(rl::try_from_json<rl::Bytes>(R"("AQJ=")").error().message, "Invalid last symbol 74, offset 2.");
  EXPECT_FALSE(rl::try_from_json<rl::Bytes>("5"));
}

}  // namespace
}  // namespace ow::core
