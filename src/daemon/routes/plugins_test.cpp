#include "daemon/routes/plugins.hpp"

#include <gtest/gtest.h>

#include "extensions/plugin_approval_store.hpp"

namespace ow::daemon::routes {
namespace {

// The store's root is the approvals file's grandparent; a path without one names no store.
TEST(PluginsRouteFingerprint, TheFingerprintNamesTheApprovalsFilesGrandparent) {
  const struct {
    const char* path;
    std::optional<std::string> root;
  } rows[] = {
      {"/store/0123456789abcdef/approvals.json", "/store"},
      {"/0123456789abcdef/approvals.json", "/"},
      {"/approvals.json", std::nullopt},
      {"approvals.json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const std::optional<std::string> fingerprint = approval_store_fingerprint(row.path);
    if (row.root) {
      EXPECT_EQ(fingerprint, extensions::plugin_approval_path_fingerprint_v1(*row.root));
    } else {
      EXPECT_EQ(fingerprint, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace ow::daemon::routes
