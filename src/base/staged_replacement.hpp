// An atomic replacement in steps, for a writer that syncs another file meanwhile: stage()
// writes the temporary sibling and starts its write-back, sync_alongside() syncs it beside the
// other file's sync, commit() renames it over the target and syncs the directory. Together
// they do what write_file_atomic_exact_mode does.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/file_ops.hpp"

namespace ow::base {

class StagedReplacement {
 public:
  // Creates the temporary sibling of `target` exclusively with exactly `mode` and writes
  // `bytes`; nothing is synced and the target is untouched. A failure removes the temporary
  // file (cleanup_error_number tells when that failed too).
  static std::expected<StagedReplacement, FileError> stage(const std::filesystem::path& target,
                                                           std::string_view bytes, mode_t mode);

  StagedReplacement();
  StagedReplacement(StagedReplacement&&) noexcept;
  StagedReplacement& operator=(StagedReplacement&&) noexcept;
  ~StagedReplacement();   // abandons what was not committed

  // Runs `sync_other` here and, once the fsync it issues through the file-system seam is on
  // its way, this temporary file's own sync on a long-lived helper thread, so that both are in flight
  // together; returns what `sync_other` returned. commit() then needs no sync of its own.
  std::expected<void, FileError> sync_alongside(const std::function<std::expected<void, FileError>()>& sync_other);
  // Syncs the temporary file (unless sync_alongside did), renames it over the target and syncs
  // the directory; the temporary file is removed when a step before the rename fails. Once only.
  std::expected<void, FileError> commit();
  // Removes the temporary file without touching the target.
  std::expected<void, FileError> abandon();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace ow::base
