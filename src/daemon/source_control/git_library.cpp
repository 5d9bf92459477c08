#include "daemon/source_control/git_library.hpp"

#include <git2.h>

#include "base/required_library.hpp"

namespace ow::daemon::source_control {

namespace {

// The soname and the package follow the headers we were built against (see CMakeLists.txt).
constexpr const char* kLibrary = OW_LIBGIT2_SONAME;
constexpr const char* kPackage = OW_LIBGIT2_PACKAGE;

struct GitApi {
  std::string error;
  int (*libgit2_init)() = nullptr;
  int (*repository_open_ext)(git_repository**, const char*, unsigned int, const char*) = nullptr;
  void (*repository_free)(git_repository*) = nullptr;
  int (*repository_head)(git_reference**, git_repository*) = nullptr;
  void (*reference_free)(git_reference*) = nullptr;
  int (*reference_is_branch)(const git_reference*) = nullptr;
  const char* (*reference_shorthand)(const git_reference*) = nullptr;
};

GitApi load() {
  GitApi api;
  base::OptionalLibrary library = base::open_optional_library(kLibrary, "libgit2", kPackage);
  // Kept open for the life of the process; a library that did not open binds nothing.
  library.bind("git_libgit2_init", api.libgit2_init);
  library.bind("git_repository_open_ext", api.repository_open_ext);
  library.bind("git_repository_free", api.repository_free);
  library.bind("git_repository_head", api.repository_head);
  library.bind("git_reference_free", api.reference_free);
  library.bind("git_reference_is_branch", api.reference_is_branch);
  library.bind("git_reference_shorthand", api.reference_shorthand);
  api.error = library.error;
  return api;
}

const GitApi& api() {
  static const GitApi loaded = load();
  return loaded;
}

bool usable() { return api().error.empty(); }

}  // namespace

const std::string& git_library_load_error() { return api().error; }

}  // namespace ow::daemon::source_control

using ow::daemon::source_control::api;
using ow::daemon::source_control::usable;

// Without the library every call fails the way libgit2 reports a generic error.
extern "C" {

int git_libgit2_init(void) { return usable() ? api().libgit2_init() : GIT_ERROR; }

int git_repository_open_ext(git_repository** out, const char* path, unsigned int flags, const char* ceiling_dirs) {
  return usable() ? api().repository_open_ext(out, path, flags, ceiling_dirs) : GIT_ERROR;
}

void git_repository_free(git_repository* repository) {
  if (usable()) api().repository_free(repository);
}

int git_repository_head(git_reference** out, git_repository* repository) {
  return usable() ? api().repository_head(out, repository) : GIT_ERROR;
}

void git_reference_free(git_reference* reference) {
  if (usable()) api().reference_free(reference);
}

int git_reference_is_branch(const git_reference* reference) {
  return usable() ? api().reference_is_branch(reference) : 0;
}

const char* git_reference_shorthand(const git_reference* reference) {
  return usable() ? api().reference_shorthand(reference) : nullptr;
}

}  // extern "C"
