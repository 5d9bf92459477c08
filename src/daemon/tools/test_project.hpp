// For tests: a project directory T/p on disk with the session file access over it, a
// runtime to run tool calls, and the text of an output.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json.hpp>

#include "core/tool/tool.hpp"
#include "daemon/allowed_paths/session_file_access.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::tools {

class TestProject {
 public:
  TestProject() {
    tree_.mkdir("p");
    allowed_ = allowed_paths::make_shared_allowed_paths(root());
  }

  std::filesystem::path root() const { return tree_.path("p"); }
  const project_fs::TestTree& tree() const { return tree_; }
  std::filesystem::path write(std::string_view relative, std::string_view content) const {
    return tree_.write("p/" + std::string(relative), content);
  }
  // A file of `size` bytes that starts with `head` and is a hole after it.
  std::filesystem::path sparse(std::string_view relative, std::string_view head, std::uint64_t size) const {
    auto path = write(relative, head);
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) throw std::runtime_error("truncate failed");
    return path;
  }

  std::shared_ptr<core::FileAccess> access() const {
    return std::make_shared<allowed_paths::SessionFileAccess>(root(), root(), allowed_paths::NoCallGrants{}, allowed_,
                                                              std::make_shared<allowed_paths::CwdExternalCache>());
  }

  core::ToolContext context() const {
    core::ToolContext context(root(), {}, nullptr, "s", "a");
    context.file_access = access();
    return context;
  }

  core::ToolOutput run(const core::Tool& tool, std::string_view input, const core::ToolContext& context) {
    return runtime_.block_on(tool.execute(boost::json::parse(input), context));
  }

 private:
  project_fs::TestTree tree_;
  allowed_paths::SharedAllowedPaths allowed_;
  rt::TestRuntime runtime_;
};

// Every regular file below the root with its content, by relative path.
inline std::map<std::string, std::string> files_below(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      out[entry.path().lexically_relative(root).string()] = project_fs::read_whole_file(entry.path());
  return out;
}

// The text of a text output, or of the single text block of a blocks output.
inline std::string text_of(const core::ToolOutput& out) {
  if (const auto* text = std::get_if<core::ToolResultContent::kText>(&out.content.value)) return *text;
  if (const auto* blocks = std::get_if<core::ToolResultContent::kBlocks>(&out.content.value)) {
    if (blocks->size() == 1) {
      if (const auto* t = std::get_if<core::ContentBlock::Text>(&blocks->front().value)) return t->text;
    }
  }
  return "<not text>";
}

}  // namespace ow::daemon::tools
