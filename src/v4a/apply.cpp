#include "base/try.hpp"
#include "v4a/apply.hpp"

#include <algorithm>
#include <map>

#include "v4a/seek_sequence.hpp"

namespace ow::v4a {
namespace fs = std::filesystem;
namespace {

struct Replacement {
  std::size_t start = 0;
  std::size_t removed = 0;
  std::span<const std::string> inserted;
};

std::vector<std::string> file_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      if (start < text.size()) lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string joined(std::span<const std::string> lines, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(lines[i]);
  }
  return out;
}

ApplyPatchError io_failure(std::string context, IoError source, bool writes_started) {
  return ApplyPatchError{ApplyIoError{std::move(context), std::move(source)}, writes_started};
}

// One file operation of the write phase, all of them decided before the first runs.
struct Step {
  enum class Kind { make_directory, write, remove };
  Kind kind;
  fs::path path;
  std::string content;
};

// What the hunks before the current one will have left at a path: the text written, or
// nothing when removed. Later hunks read through it, as if the earlier ones had been applied.
class PlannedFiles {
 public:
  explicit PlannedFiles(LocalFileSystem& file_system) : file_system_(file_system) {}

  std::expected<std::string, IoError> read(const fs::path& path) {
    if (auto it = planned_.find(path.lexically_normal()); it != planned_.end()) {
      if (it->second) return *it->second;
      return std::unexpected(gone());
    }
    return file_system_.read_file_text(path);
  }
  std::expected<Metadata, IoError> metadata(const fs::path& path) {
    if (auto it = planned_.find(path.lexically_normal()); it != planned_.end()) {
      if (it->second) return Metadata{false};
      return std::unexpected(gone());
    }
    return file_system_.get_metadata(path);
  }
  void written(const fs::path& path, std::string text) { planned_[path.lexically_normal()] = std::move(text); }
  void removed(const fs::path& path) { planned_[path.lexically_normal()] = std::nullopt; }

 private:
  static IoError gone() {
    core::ToolError error{core::ToolError::FileNotFound{}};
    return IoError{IoErrorKind::not_found, error.display(), std::move(error)};
  }

  LocalFileSystem& file_system_;
  std::map<fs::path, std::optional<std::string>> planned_;
};

std::expected<void, ApplyPatchError> vet_write(LocalFileSystem& file_system, const fs::path& path) {
  if (auto ok = file_system.check_writable(path); !ok) return std::unexpected(io_failure("I/O error", ok.error(), false));
  return {};
}

std::expected<void, ApplyPatchError> vet_removal(PlannedFiles& files, const fs::path& path) {
  auto metadata = files.metadata(path);
  if (!metadata) return std::unexpected(io_failure("I/O error", metadata.error(), false));
  if (metadata->is_directory)
    return std::unexpected(io_failure("I/O error", IoError{IoErrorKind::invalid_input, "path is a directory", {}}, false));
  return {};
}

void make_parent(std::vector<Step>& steps, const fs::path& path) {
  if (path.has_parent_path()) steps.push_back({Step::Kind::make_directory, path.parent_path(), {}});
}

// Checks one hunk against the planned state and appends its steps; the reported path goes to
// its list.
std::expected<void, ApplyPatchError> plan_hunk(const Hunk& hunk, const fs::path& working_directory,
                                               LocalFileSystem& file_system, PlannedFiles& files,
                                               std::vector<Step>& steps, AppliedPaths& applied) {
  const fs::path resolved = hunk.resolve_path(working_directory);
  if (const auto* add = std::get_if<AddFile>(&hunk.v)) {
    if (auto ok = vet_write(file_system, resolved); !ok) return ok;
    make_parent(steps, resolved);
    steps.push_back({Step::Kind::write, resolved, add->contents});
    files.written(resolved, add->contents);
    applied.added.push_back(hunk.path());
    return {};
  }
  if (std::holds_alternative<DeleteFile>(hunk.v)) {
    if (auto ok = vet_removal(files, resolved); !ok) return ok;
    steps.push_back({Step::Kind::remove, resolved, {}});
    files.removed(resolved);
    applied.deleted.push_back(hunk.path());
    return {};
  }
  const auto& update = std::get<UpdateFile>(hunk.v);
  auto old_text = files.read(resolved);
  if (!old_text)
    return std::unexpected(io_failure("Failed to read file to update " + resolved.string(), old_text.error(), false));
  auto new_text = updated_text(*old_text, update.chunks, resolved.string());
  if (!new_text) return std::unexpected(ApplyPatchError{std::move(new_text.error()), false});
  applied.modified.push_back(hunk.path());
  if (!update.move_to) {
    if (*new_text == *old_text) return {};
    if (auto ok = vet_write(file_system, resolved); !ok) return ok;
    steps.push_back({Step::Kind::write, resolved, *new_text});
    files.written(resolved, std::move(*new_text));
    return {};
  }
  const fs::path written(*update.move_to);
  const fs::path destination = written.is_absolute() ? written : working_directory / written;
  if (auto ok = vet_write(file_system, destination); !ok) return ok;
  if (auto ok = vet_removal(files, resolved); !ok) return ok;
  make_parent(steps, destination);
  steps.push_back({Step::Kind::write, destination, *new_text});
  // A move onto its own source keeps the file it has just written.
  const bool onto_itself = destination.lexically_normal() == resolved.lexically_normal();
  if (!onto_itself) {
    steps.push_back({Step::Kind::remove, resolved, {}});
    files.removed(resolved);
  }
  files.written(destination, std::move(*new_text));
  return {};
}

std::expected<void, IoError> run_step(LocalFileSystem& file_system, const Step& step) {
  switch (step.kind) {
    case Step::Kind::make_directory: return file_system.create_directory(step.path, true);
    case Step::Kind::write:
      return file_system.write_file(
          step.path, std::span(reinterpret_cast<const std::uint8_t*>(step.content.data()), step.content.size()));
    case Step::Kind::remove: return file_system.remove(step.path);
  }
  return {};
}

}  // namespace

std::string ApplyPatchError::display() const {
  if (const auto* io = std::get_if<ApplyIoError>(&v)) return io->context + ": " + io->source.text;
  return std::get<ComputeReplacementsError>(v).message;
}

std::expected<std::string, ComputeReplacementsError> updated_text(std::string_view old_text,
                                                                  std::span<const UpdateChunk> chunks,
                                                                  std::string_view shown_path) {
  std::vector<std::string> lines = file_lines(old_text);
  std::vector<Replacement> replacements;
  std::size_t position = 0;
  for (const UpdateChunk& chunk : chunks) {
    if (chunk.anchor) {
      const std::string anchor[] = {*chunk.anchor};
      auto found = seek_sequence(lines, anchor, position, false);
      if (!found)
        return std::unexpected(
            ComputeReplacementsError{"Failed to find context '" + *chunk.anchor + "' in " + std::string(shown_path)});
      position = *found + 1;
    }
    if (chunk.before_lines.empty()) {
      const std::size_t at = lines.size() - (!lines.empty() && lines.back().empty() ? 1 : 0);
      replacements.push_back({at, 0, chunk.after_lines});
      continue;
    }
    std::span<const std::string> pattern = chunk.before_lines;
    std::span<const std::string> inserted = chunk.after_lines;
    auto found = seek_sequence(lines, pattern, position, chunk.at_end_of_file);
    if (!found && pattern.back().empty()) {
      // The final empty context line stands for the file's last line break.
      pattern = pattern.first(pattern.size() - 1);
      if (!inserted.empty() && inserted.back().empty()) inserted = inserted.first(inserted.size() - 1);
      found = seek_sequence(lines, pattern, position, chunk.at_end_of_file);
    }
    if (!found)
      return std::unexpected(ComputeReplacementsError{"Failed to find expected lines in " + std::string(shown_path) +
                                                      ":\n" + joined(chunk.before_lines, "\n")});
    replacements.push_back({*found, pattern.size(), inserted});
    position = *found + pattern.size();
  }
  std::ranges::stable_sort(replacements, {}, &Replacement::start);
  for (auto it = replacements.rbegin(); it != replacements.rend(); ++it) {
    const std::size_t start = std::min(it->start, lines.size());
    const std::size_t removed = std::min(it->removed, lines.size() - start);
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(start),
                lines.begin() + static_cast<std::ptrdiff_t>(start + removed));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(start), it->inserted.begin(), it->inserted.end());
  }
  std::string out = joined(lines, "\n");
  if (!lines.empty()) out.push_back('\n');
  return out;
}

std::expected<AppliedPaths, ApplyPatchError> apply_hunks_sync(std::span<const Hunk> hunks,
                                                              const fs::path& working_directory,
                                                              LocalFileSystem& file_system) {
  if (hunks.empty()) {
    const std::string message = "No files were modified.";
    return std::unexpected(io_failure(message, IoError{IoErrorKind::other, message, {}}, false));
  }
  AppliedPaths applied;
  std::vector<Step> steps;
  PlannedFiles files(file_system);
  for (const Hunk& hunk : hunks)
    OW_TRY(plan_hunk(hunk, working_directory, file_system, files, steps, applied));
  for (const Step& step : steps)
    if (auto ran = run_step(file_system, step); !ran) return std::unexpected(io_failure("I/O error", ran.error(), true));
  return applied;
}

}  // namespace ow::v4a
