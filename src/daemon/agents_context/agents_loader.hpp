// AgentsLoader: finds the context file of a directory and reads context files, handing out a
// file only when the conversation does not already have exactly this file (canonical path and
// a hash of its bytes). Copies of a loader share one loaded set. load_context_tree follows the
// `@` links of a file under a depth limit, the symlink policy and confinement to a root.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/agents_md_reminders/agents_md_reminders.hpp"
#include "daemon/services/symlink_policy.hpp"
#include "daemon/state/agents_md_slots.hpp"
#include "daemon/templating/template_context.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agents_context {

inline constexpr std::size_t AGENTS_LINK_DEPTH_LIMIT = 16;
inline constexpr std::string_view kContextFileLabel = "AGENTS.md context file";

struct AgentsContextFile {
  std::filesystem::path path;   // as the caller passed it
  std::string content;          // the rendered body
  std::string dedup;            // XXH64 of the bytes read, 16 lowercase hex digits
  friend bool operator==(const AgentsContextFile&, const AgentsContextFile&) = default;
};

struct AgentsLoadOutcome {
  struct Loaded {
    AgentsContextFile file;
    friend bool operator==(const Loaded&, const Loaded&) = default;
  };
  struct AlreadyLoaded {
    friend bool operator==(const AlreadyLoaded&, const AlreadyLoaded&) = default;
  };
  struct Skipped {
    friend bool operator==(const Skipped&, const Skipped&) = default;
  };
  std::variant<Loaded, AlreadyLoaded, Skipped> v;
  const AgentsContextFile* loaded() const {
    const auto* l = std::get_if<Loaded>(&v);
    return l ? &l->file : nullptr;
  }
  friend bool operator==(const AgentsLoadOutcome&, const AgentsLoadOutcome&) = default;
};

struct ContextTree {
  std::vector<AgentsContextFile> loaded;            // pre-order
  std::vector<services::SymlinkSkipNotice> skipped_symlinks;
};

class AgentsLoader final : public agents_md::AgentsLoader {
 public:
  // A fresh loaded set. `project_root` (canonical) exempts the files under it from the owner
  // check; without one every file is checked.
  explicit AgentsLoader(std::optional<std::filesystem::path> project_root = std::nullopt);
  AgentsLoader(std::shared_ptr<state::AgentsLoadedSet> set, std::optional<std::filesystem::path> project_root);

  // Blocking: lists the directory.
  std::optional<std::filesystem::path> discover_in_directory(const std::filesystem::path& dir) const override;

  rt::Task<AgentsLoadOutcome> load_if_new(std::filesystem::path path, templating::TemplateContext context) const;
  // Never AlreadyLoaded.
  rt::Task<AgentsLoadOutcome> load_always(std::filesystem::path path, templating::TemplateContext context) const;
  // The same, on the calling thread.
  AgentsLoadOutcome load_blocking(const std::filesystem::path& path, const templating::TemplateContext& context,
                                  bool always) const;

  rt::Task<ContextTree> load_context_tree(std::filesystem::path root_file, std::filesystem::path confinement_root,
                                          templating::TemplateContext context, bool follow_symlinks) const;

  // Whether the set holds this canonical path, whatever its key.
  bool contains_canonical(const std::filesystem::path& canonical) const;
  std::map<std::filesystem::path, std::string> loaded_set_copy() const;
  const std::shared_ptr<state::AgentsLoadedSet>& shared_set() const { return set_; }

 private:
  std::shared_ptr<state::AgentsLoadedSet> set_;
  std::optional<std::filesystem::path> project_root_;
};

// Whether a file reached by a link may be loaded; logs its reasons.
rt::Task<bool> context_file_is_project_confined(std::filesystem::path path, std::filesystem::path root,
                                                bool follow_symlinks);
bool context_file_is_project_confined_blocking(const std::filesystem::path& path, const std::filesystem::path& root,
                                               bool follow_symlinks);

// Whether `path` lies at or below `root`, by whole components.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace ow::daemon::agents_context
