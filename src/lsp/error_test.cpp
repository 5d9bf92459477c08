#include "lsp/error.hpp"

#include <gtest/gtest.h>

namespace ow::lsp {
namespace {
using namespace std::chrono_literals;

TEST(LspErrorTest, EveryVariantDisplaysItsText) {
  const std::vector<std::pair<LspError, std::string>> rows{
      {LspError::Spawn{"no such file"}, "language server process could not be spawned: no such file"},
      {LspError::Exited{"status 1"}, "language server process exited: status 1"},
      {LspError::Timeout{30s}, "language server request timed out after 30s"},
      {LspError::Cancelled{}, "language server request was cancelled"},
      {LspError::Protocol{"bad frame"}, "language server protocol error: bad frame"},
      {LspError::ServerError{"internal", std::nullopt, -32603}, "language server returned error -32603: internal"},
      {LspError::Unsupported{"textDocument/rename", "gopls", "no", std::nullopt},
       "language server `gopls` does not support `textDocument/rename`: no"},
      {LspError::ContentModified{}, "language server returned CONTENT_MODIFIED"},
      {LspError::Other{".rs", "no known language server for .rs", {}}, "no known language server for .rs"},
      {LspError::InvalidPosition{"line 9"}, "invalid position: line 9"},
      {LspError::InvalidWorkspaceEdit{"overlap"}, "invalid workspace edit: overlap"},
      {LspError::ClientRetiring{}, "language server client is retiring"},
      {LspError::Initialization{{InitializeFailureCause::timed_out, std::nullopt}, "no answer"},
       "language server initialization failed: no answer"},
      {LspError::DocumentCleanup{LspError(LspError::Protocol{"broken pipe"})},
       "language server document cleanup failed: language server protocol error: broken pipe"},
      {LspError::DocumentCleanup{LspError(LspError::DocumentCleanup{LspError(LspError::Cancelled{})})},
       "language server document cleanup failed: language server document cleanup failed: language server request "
       "was cancelled"},
      {LspError::NegativeCached{"12:00:00", "spawn failed"}, "language server negative-cached until 12:00:00: spawn failed"},
      {LspError::PoolCapacity{16},
       "language server pool is at its cap of 16 live server(s); too many roots are routed at once \u2014 retire or "
       "reload servers, or configure daemon.lsp.idle_timeout_secs so idle ones are reclaimed"},
      {LspError::ShuttingDown{}, "language server pool is shutting down"},
  };
  for (const auto& [error, text] : rows) EXPECT_EQ(error.display(), text);
  EXPECT_EQ(std::variant_size_v<LspError::Kind>, 17u);
}

TEST(LspErrorTest, DurationsAreCompact) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> rows{
      {30s, "30s"}, {1500ms, "1.5s"}, {1s, "1s"}, {250ms, "250ms"}, {1250us, "1.25ms"},
      {12us, "12\u00b5s"}, {7ns, "7ns"}, {0ns, "0ns"},
  };
  for (const auto& [d, text] : rows) EXPECT_EQ(compact_duration(d), text);
}

}  // namespace
}  // namespace ow::lsp
