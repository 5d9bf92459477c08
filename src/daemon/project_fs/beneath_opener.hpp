// Many existing entries beneath one canonical root, opened as open_existing_file opens one (no
// link followed anywhere, a FIFO never blocks the open), with the directories of the last
// path kept open: a walk in path order opens each directory once instead of once per file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_ops.hpp"
#include "core/error/tool_error.hpp"

namespace ow::daemon::project_fs {

class BeneathOpener {
 public:
  // Fails as open_existing_file does when the root cannot be opened.
  static std::expected<BeneathOpener, core::ToolError> open(const std::filesystem::path& canonical_root);
  // `relative`: normal components separated by single "/".
  std::expected<base::UniqueFd, core::ToolError> open_existing(std::string_view relative);

 private:
  explicit BeneathOpener(base::UniqueFd root) : root_(std::move(root)) {}
  base::UniqueFd root_;
  std::vector<std::pair<std::string, base::UniqueFd>> chain_;  // open directories below the root
};

}  // namespace ow::daemon::project_fs
