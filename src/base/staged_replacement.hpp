// An atomic replacement of a cache file in two steps, for a writer that makes another file
// durable meanwhile: stage() writes the temporary sibling and starts its write-back, publish()
// renames it over the target once the other file is durable. Neither syncs: a cache whose
// reader checks it against the truth (the usage side file against its log's message count)
// loses nothing by a crash that leaves the previous content, or an empty or torn file (which
// fails to parse), and a sync of its own would double the disk round trips of every write of
// the truth it follows.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/file_ops.hpp"

namespace ow::base {

class StagedReplacement {
 public:
  // Creates the temporary sibling of `target` exclusively with exactly `mode` and writes
  // `bytes`; the target is untouched. A failure removes the temporary file (cleanup_error_number
  // tells when that failed too).
  static std::expected<StagedReplacement, FileError> stage(const std::filesystem::path& target,
                                                           std::string_view bytes, mode_t mode);

  StagedReplacement();
  StagedReplacement(StagedReplacement&&) noexcept;
  StagedReplacement& operator=(StagedReplacement&&) noexcept;
  ~StagedReplacement();   // abandons what was not published

  // Renames the temporary file over the target, without a sync of the file or its directory;
  // the temporary file is removed when that fails. Once only.
  std::expected<void, FileError> publish();
  // Removes the temporary file without touching the target.
  std::expected<void, FileError> abandon();

  // The same in one step, for a cache written on its own.
  static std::expected<void, FileError> replace(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace ow::base
