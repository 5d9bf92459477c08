// The file, directory and image references of a prompt become what the model receives: a
// reminder with a file's contents (at most 65536 bytes), a reminder with a directory listing
// (at most 200 entries), or an image attachment (at most 20 images, 5000000 bytes each and
// 20000000 in all). Paths may be project-relative, relative to the session's working directory,
// or outside the project behind a browse prefix ("/", "~", "..").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/timestamp.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/message/system_reminder.hpp"
#include "daemon/services/prompt_route.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::prompt {

inline constexpr std::size_t kFileReferenceMaxBytes = 65536;
inline constexpr std::size_t kDirectoryListingMaxEntries = 200;
inline constexpr std::uint64_t kImageCountLimit = 20;
inline constexpr std::uint64_t kImageMaxBytes = 5000000;
inline constexpr std::uint64_t kImagesTotalMaxBytes = 20000000;

struct ImageAttachment {
  std::string reference;
  std::string media_type;
  std::string bytes;
  std::optional<core::PromptId> prompt_id;
  base::Timestamp made_at;
  friend bool operator==(const ImageAttachment&, const ImageAttachment&) = default;
};

using FileRefOutput = std::variant<core::SystemReminder, ImageAttachment>;

// Owned by the caller for the whole prompt; changed only when every reference succeeded.
struct ImageCounters {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const ImageCounters&, const ImageCounters&) = default;
};

struct FileReferenceRequest {
  std::filesystem::path project_root;
  std::optional<std::filesystem::path> working_directory;
  std::vector<std::string> references;
  bool supports_images = false;
  std::string model_name;
  std::optional<core::PromptId> prompt_id;
  base::Timestamp now;
};

// Blocking: reads files. Stops at the first failing reference.
std::expected<std::vector<FileRefOutput>, services::PromptError> resolve_file_ref_system_reminders(
    const FileReferenceRequest& request, ImageCounters& counters);

// The same on the blocking pool; the counters come back updated on success.
struct FileReferenceResult {
  std::expected<std::vector<FileRefOutput>, services::PromptError> outputs;
  ImageCounters counters;
};
rt::Task<FileReferenceResult> resolve_file_ref_system_reminders_async(FileReferenceRequest request, ImageCounters counters);

// Where a reference (after working-directory resolution) lies on disk.
struct ResolvedReference {
  std::filesystem::path absolute;
  std::optional<std::string> project_relative;   // for references without a browse prefix
};
std::expected<ResolvedReference, services::PromptError> resolve_reference_path(const std::filesystem::path& project_root,
                                                                               const std::string& reference,
                                                                               const std::string& path);

struct FileBlock {
  std::string body;
  bool truncated = false;
};
std::expected<FileBlock, services::PromptError> read_reference_file(const std::filesystem::path& project_root,
                                                                    const std::string& reference,
                                                                    const std::string& path,
                                                                    const ResolvedReference& resolved);

std::expected<std::string, services::PromptError> render_directory_listing(const std::string& reference,
                                                                           const std::filesystem::path& directory);

}  // namespace ow::daemon::prompt
