// The branch name through libgit2: a library lookup instead of a third child process.
#include <git2.h>

#include <memory>
#include <mutex>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "daemon/source_control/git_library.hpp"
#include "daemon/source_control/source_control.hpp"

namespace ow::daemon::source_control {

namespace {

struct RepositoryFree {
  void operator()(git_repository* repository) const { git_repository_free(repository); }
};
struct ReferenceFree {
  void operator()(git_reference* reference) const { git_reference_free(reference); }
};

constexpr std::string_view kGitBranchTarget = "ostrawind_daemon::source_control";

// False when libgit2 cannot be opened; that is said once, with the package that provides it.
bool init_library_once() {
  // Never shut down: other threads may be inside the library when the process ends.
  static std::once_flag once;
  std::call_once(once, [] {
    if (const std::string& error = git_library_load_error(); !error.empty()) {
      OW_LOG_WARN(kGitBranchTarget, "git branch names are unavailable", {"err", error});
      return;
    }
    git_libgit2_init();
  });
  return git_library_load_error().empty();
}

// False only when no directory from `directory` up to the root has a `.git` entry or a `HEAD`
// (a bare repository), where libgit2's upward search cannot find a repository either: such a
// directory needs no library, and the daemon started outside any repository never loads it.
bool may_be_in_repository(const std::filesystem::path& directory) {
  std::error_code ignored;
  for (std::filesystem::path dir = directory;; dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / ".git", ignored) || std::filesystem::exists(dir / "HEAD", ignored)) return true;
    if (dir == dir.parent_path() || dir.empty()) return false;
  }
}

}  // namespace

std::optional<std::string> git_branch_name(const std::filesystem::path& directory) {
  if (!may_be_in_repository(directory) || !init_library_once()) return std::nullopt;
  git_repository* raw_repository = nullptr;
  if (git_repository_open_ext(&raw_repository, directory.c_str(), 0, nullptr) != 0) return std::nullopt;
  std::unique_ptr<git_repository, RepositoryFree> repository(raw_repository);
  git_reference* raw_head = nullptr;
  // Fails for an unborn branch; a detached HEAD is the direct reference "HEAD", not a branch.
  if (git_repository_head(&raw_head, repository.get()) != 0) return std::nullopt;
  std::unique_ptr<git_reference, ReferenceFree> head(raw_head);
  if (git_reference_is_branch(head.get()) == 0) return std::nullopt;
  const char* shorthand = git_reference_shorthand(head.get());
  if (shorthand == nullptr || !base::is_valid_utf8(shorthand)) return std::nullopt;
  return std::string(shorthand);
}

}  // namespace ow::daemon::source_control
