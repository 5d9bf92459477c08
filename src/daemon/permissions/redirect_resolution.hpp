// Redirect targets resolved on the real file system: links followed, a few harmless devices
// taken as they are, a new file allowed under an existing directory. What bash finally opens
// can still differ when the tree changes between this resolution and the command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/permissions/shell_requirements.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::permissions {

struct UnresolvedRedirectReason {
  enum class Kind : std::uint8_t {
    ReadTargetMissing,
    ParentDirectoryMissing,
    SymlinkTargetMissing,
    SymlinkLoop,
    NotADirectory,
    FilesystemError,
    ContextOutOfSync,
  };
  Kind kind = Kind::ReadTargetMissing;
  std::string detail;  // the path, or the error message

  std::string description() const;
  friend bool operator==(const UnresolvedRedirectReason&, const UnresolvedRedirectReason&) = default;
};

using RedirectOutcome = std::variant<std::string, UnresolvedRedirectReason>;

class RedirectResolver {
 public:
  virtual ~RedirectResolver() = default;
  virtual RedirectOutcome resolve_requirement(const ShellRedirectRequirement& requirement) const = 0;
};

class FilesystemRedirectResolver final : public RedirectResolver {
 public:
  RedirectOutcome resolve_requirement(const ShellRedirectRequirement& requirement) const override;
};

struct ResolvedRedirect {
  RedirectOutcome outcome;
  std::string requested;
  bool is_write = false;
  friend bool operator==(const ResolvedRedirect&, const ResolvedRedirect&) = default;
};

class ResolvedRedirectContext {
 public:
  struct Entry {
    std::string command;
    std::vector<ResolvedRedirect> resolutions;
  };

  explicit ResolvedRedirectContext(std::vector<Entry> entries);
  // The first entry whose command equals `command` byte for byte.
  const std::vector<ResolvedRedirect>* resolutions_for(std::string_view command) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// Blocking: run it on the blocking pool (rt::spawn_blocking).
ResolvedRedirectContext build_resolved_redirect_context(const std::vector<std::string>& commands,
                                                        std::optional<std::string_view> cwd);

// The same on the blocking pool, for callers on the asynchronous workers.
rt::JoinHandle<ResolvedRedirectContext> spawn_resolved_redirect_context(std::vector<std::string> commands,
                                                                        std::optional<std::string> cwd);

}  // namespace ow::daemon::permissions
