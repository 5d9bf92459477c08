#include "daemon/prompt/file_references.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/file_ops.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/path/path_expansion.hpp"
#include "core/tool/media_type.hpp"
#include "core/tool/ref_converter.hpp"
#include "daemon/project_fs/backend/unix.hpp"
#include "daemon/project_fs/fold_match.hpp"
#include "daemon/project_fs/project_fs.hpp"

namespace ow::daemon::prompt {

namespace {

namespace fs = std::filesystem;
using services::PromptError;

std::unexpected<PromptError> file_error(const std::string& reference, std::string message) {
  return std::unexpected(PromptError{PromptError::FileRefError{reference, std::move(message)}});
}

using base::errno_text;

// Drops the bytes of a last character that the cut left incomplete.
void drop_incomplete_tail(std::string& buffer) {
  for (int dropped = 0; dropped < 3 && !buffer.empty() && !base::is_valid_utf8(buffer); ++dropped) {
    std::size_t lead = buffer.size();
    while (lead > 0 && (static_cast<unsigned char>(buffer[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead == 0) return;
    --lead;
    const auto first = static_cast<unsigned char>(buffer[lead]);
    const std::size_t needed = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    const bool incomplete_only = needed > buffer.size() - lead && base::is_valid_utf8(std::string_view(buffer).substr(0, lead));
    if (!incomplete_only) return;
    buffer.pop_back();
  }
}

core::SystemReminder reminder(const std::string& reference, std::string kind, std::string body,
                              const FileReferenceRequest& request) {
  core::SystemReminder r;
  r.slug = "file-ref:" + reference;
  r.display_name = "File reference: " + reference;
  r.body = std::move(body);
  r.reason = core::KnownSystemReminderReason::FileReference{reference, std::move(kind), request.prompt_id};
  r.emitted_at = request.now;
  return r;
}

std::expected<base::UniqueFd, PromptError> open_reference(const fs::path& project_root, const std::string& reference,
                                                          const ResolvedReference& resolved) {
  if (resolved.project_relative) {
    auto fd = project_fs::open_existing_file(project_root, *resolved.project_relative);
    if (!fd) return file_error(reference, fd.error().display());
    return std::move(*fd);
  }
  int raw = ::open(resolved.absolute.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return file_error(reference, errno_text(errno));
  return base::UniqueFd(raw);
}

}  // namespace

std::expected<ResolvedReference, PromptError> resolve_reference_path(const fs::path& project_root,
                                                                     const std::string& reference, const std::string& path) {
  if (!core::is_external_browse_prefix(path)) {
    auto resolved = project_fs::resolve_existing_path(project_root, path);
    if (!resolved) return file_error(reference, resolved.error().display());
    return ResolvedReference{std::move(*resolved), path};
  }
  fs::path absolute;
  if (path.starts_with('/')) {
    absolute = path;
  } else if (path == "~" || path.starts_with("~/")) {
    std::string expanded = core::expand_home_prefix(path);
    if (expanded == path) return file_error(reference, "HOME environment variable not set");
    absolute = expanded;
  } else {
    if (!project_root.has_relative_path()) return file_error(reference, "project is at the filesystem root, cannot go up");
    absolute = core::canonical_lexical_path((project_root / path).string());
  }
  struct stat st {};
  if (::lstat(absolute.c_str(), &st) == 0) return ResolvedReference{std::move(absolute), std::nullopt};
  if (errno != ENOENT) return file_error(reference, errno_text(errno));
  // A missing name may differ only in letter case or normal form from one entry beside it.
  auto match = project_fs::path_listing_match(absolute.parent_path(), absolute.filename().native());
  if (!match) return file_error(reference, match.error().display());
  using Kind = project_fs::FoldMatch::Kind;
  if (match->kind != Kind::Matched) {
    std::vector<std::string> names = match->kind == Kind::Ambiguous ? match->candidates : std::vector<std::string>{};
    if (match->kind == Kind::NoMatch) {
      names = project_fs::nearest_names(match->all_names, core::nfkc_case_fold_key(base::utf8_lossy(absolute.filename().native())));
    }
    return file_error(reference, project_fs::file_not_found_error(reference, match->kind != Kind::DirectoryMissing, names).display());
  }
  fs::path matched = absolute.parent_path() / match->name;
  if (::lstat(matched.c_str(), &st) != 0) return file_error(reference, errno_text(errno));
  if (S_ISLNK(st.st_mode)) return file_error(reference, core::ToolError{core::ToolError::PathTraversal{}}.display());
  return ResolvedReference{std::move(matched), std::nullopt};
}

std::expected<FileBlock, PromptError> read_reference_file(const fs::path& project_root, const std::string& reference,
                                                          const std::string& path, const ResolvedReference& resolved) {
  auto fd = OW_TRY(open_reference(project_root, reference, resolved));
  auto read = project_fs::read_up_to(fd.get(), kFileReferenceMaxBytes + 1);
  if (!read) return file_error(reference, read.error().message());
  std::string buffer = std::move(*read);
  const bool truncated = buffer.size() > kFileReferenceMaxBytes;
  if (truncated) {
    buffer.resize(kFileReferenceMaxBytes);
    drop_incomplete_tail(buffer);
  }
  // The reference as written, unless only the fold match found it.
  // ".." references are relative to the daemon's working directory, which is the project root.
  const fs::path literal = !core::is_external_browse_prefix(path) || path.starts_with("..") ? project_root / path : fs::path(path);
  struct stat st {};
  std::string display = reference;
  if (::lstat(literal.c_str(), &st) != 0 && errno == ENOENT) {
    fs::path shown = resolved.absolute;
    std::error_code ignored;
    const fs::path root = fs::weakly_canonical(project_root, ignored);
    if (project_fs::backend::starts_with_components(resolved.absolute, root)) shown = resolved.absolute.lexically_relative(root);
    display = base::utf8_lossy(shown.native());
  }
  std::string content = base::is_valid_utf8(buffer)
                            ? buffer
                            : fmt::format("[File content is not valid UTF-8; {} bytes omitted.]", buffer.size());
  std::string body = "File reference: @" + display + "\n\nContents of file `" + display + "`:\n\n" + content;
  if (truncated) body += "\n\n[File content truncated at 65536 bytes.]";
  return FileBlock{std::move(body), truncated};
}

std::expected<std::string, PromptError> render_directory_listing(const std::string& reference, const fs::path& directory) {
  std::string display = reference;
  while (display.ends_with('/')) display.pop_back();
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> dir(::opendir(directory.c_str()));
  if (!dir) return file_error(reference, errno_text(errno));
  std::vector<std::string> lines;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return file_error(reference, errno_text(errno));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return file_error(reference, errno_text(errno));
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    std::string path = display.empty() ? base::utf8_lossy(name) : display + "/" + base::utf8_lossy(name);
    if (S_ISDIR(st.st_mode)) path += "/";
    lines.push_back(path + (S_ISDIR(st.st_mode) ? " (directory)" : " (file)"));
  }
  std::stable_sort(lines.begin(), lines.end());
  const bool truncated = lines.size() > kDirectoryListingMaxEntries;
  if (truncated) lines.resize(kDirectoryListingMaxEntries);
  std::string body = "Directory reference: @" + display +
                     "\n\nThe selected directory exists. Files and directories immediately within `" + display + "`:\n";
  if (lines.empty()) {
    body += "- [empty]\n";
  } else {
    for (std::size_t i = 0; i < lines.size(); ++i) body += (i ? "\n- " : "- ") + lines[i];
    body += "\n";
  }
  if (truncated) body += fmt::format("\n[Directory listing truncated after {} entries.]\n", kDirectoryListingMaxEntries);
  body += "\nThis is a directory listing; child file contents are not included unless referenced separately.";
  return body;
}

std::expected<std::vector<FileRefOutput>, PromptError> resolve_file_ref_system_reminders(
    const FileReferenceRequest& request, ImageCounters& counters) {
  std::vector<FileRefOutput> outputs;
  if (request.references.empty()) return outputs;
  ImageCounters working = counters;
  for (const std::string& reference : request.references) {
    std::string path = reference;
    if (!core::is_external_browse_prefix(reference) && request.working_directory) {
      auto relative = project_fs::resolve_cwd_relative_to_project(request.project_root, *request.working_directory, reference);
      if (!relative) return file_error(reference, relative.error().display());
      path = *relative;
    }
    auto resolved = OW_TRY(resolve_reference_path(request.project_root, reference, path));
    struct stat st {};
    if (::stat(resolved.absolute.c_str(), &st) != 0) return file_error(reference, errno_text(errno));
    if (S_ISDIR(st.st_mode)) {
      auto listing = OW_TRY(render_directory_listing(reference, resolved.absolute));
      outputs.emplace_back(reminder(reference, "directory", std::move(listing), request));
      continue;
    }
    if (!S_ISREG(st.st_mode)) return file_error(reference, "not a regular file or directory");
    if (auto media_type = core::image_media_type(resolved.absolute.filename().string())) {
      if (!request.supports_images) return std::unexpected(PromptError{PromptError::ImageRequiresVision{request.model_name, reference}});
      working.count += 1;
      if (working.count > kImageCountLimit) {
        return std::unexpected(PromptError{PromptError::ImageRefCountLimit{working.count, kImageCountLimit}});
      }
      auto fd = OW_TRY(open_reference(request.project_root, reference, resolved));
      auto bytes = project_fs::read_up_to(fd.get(), kImageMaxBytes + 1);
      if (!bytes) return file_error(reference, bytes.error().message());
      if (bytes->size() > kImageMaxBytes) {
        return std::unexpected(PromptError{PromptError::ImageTooLarge{reference, static_cast<std::uint64_t>(st.st_size), kImageMaxBytes}});
      }
      working.bytes += bytes->size();
      if (working.bytes > kImagesTotalMaxBytes) {
        return std::unexpected(PromptError{PromptError::ImageRefAggregateLimit{working.bytes, kImagesTotalMaxBytes}});
      }
      outputs.emplace_back(ImageAttachment{reference, std::string(*media_type), std::move(*bytes), request.prompt_id, request.now});
      continue;
    }
    auto block = OW_TRY(read_reference_file(request.project_root, reference, path, resolved));
    outputs.emplace_back(reminder(reference, "file", std::move(block.body), request));
  }
  counters = working;
  return outputs;
}

rt::Task<FileReferenceResult> resolve_file_ref_system_reminders_async(FileReferenceRequest request, ImageCounters counters) {
  auto job = [request = std::move(request), counters]() mutable {
    auto outputs = resolve_file_ref_system_reminders(request, counters);
    return FileReferenceResult{std::move(outputs), counters};
  };
  auto joined = co_await rt::spawn_blocking(std::move(job)).join();
  if (!joined) {
    PromptError error{PromptError::FileRefError{"", "file reference resolution did not complete: " + joined.error().message}};
    co_return FileReferenceResult{std::unexpected(std::move(error)), counters};
  }
  co_return std::move(*joined);
}

}  // namespace ow::daemon::prompt
