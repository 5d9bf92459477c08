#include "cli/tui/prompt_history/history_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/file_ops.hpp"
#include "base/record/api.hpp"
#include "base/text_space.hpp"
#include "base/utf8.hpp"

namespace ow::cli::tui {
namespace {

namespace fs = std::filesystem;
using Kind = PromptHistoryError::Kind;

constexpr std::array<PromptHistoryKind, 3> kKinds{PromptHistoryKind::prompt, PromptHistoryKind::command,
                                                  PromptHistoryKind::slash};

Kind kind_of_errno(int e) {
  switch (e) {
    case ENOENT: return Kind::NotFound;
    case EACCES: case EPERM: return Kind::PermissionDenied;
    case EEXIST: return Kind::AlreadyExists;
    case EINVAL: return Kind::InvalidInput;
    default: return Kind::Other;
  }
}

PromptHistoryError from_file_error(const base::FileError& e) {
  return {kind_of_errno(e.error_number), e.operation + " " + e.path.string() + ": " + e.display()};
}

PromptHistoryError from_errno(std::string_view what, const fs::path& path, int e) {
  return {kind_of_errno(e), std::string(what) + " " + path.string() + ": " + std::strerror(e)};
}

std::string_view file_name_of(PromptHistoryKind kind) {
  switch (kind) {
    case PromptHistoryKind::prompt: return "prompt_prompt.txt";
    case PromptHistoryKind::command: return "prompt_command.txt";
    case PromptHistoryKind::slash: return "prompt_slash.txt";
  }
  return "prompt_prompt.txt";
}

// lstat: a missing entry is absent, another failure an error.
std::expected<std::optional<struct stat>, PromptHistoryError> lstat_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return st;
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>{};
  return std::unexpected(from_errno("inspect", path, errno));
}

}  // namespace

std::string prompt_history_project_key(std::string_view project_dir) {
  const std::string text = base::utf8_lossy(project_dir);
  std::string key;
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    if (keep) {
      key += static_cast<char>(c);
    } else if ((c & 0xC0) != 0x80 && (key.empty() || key.back() != '_')) {
      // One "_" per character, not per byte; continuation bytes belong to the replaced one.
      key += '_';
    }
  }
  const auto first = key.find_first_not_of('_');
  if (first == std::string::npos) return "root";
  key = key.substr(first, key.find_last_not_of('_') - first + 1);
  return key.empty() ? "root" : key;
}

std::expected<void, PromptHistoryError> ensure_no_symlinks(const fs::path& path) {
  const std::pair<fs::path, std::string_view> checks[] = {
      {path.parent_path().parent_path(), "prompt history directory"},
      {path.parent_path(), "project prompt history directory"},
      {path, "history file"},
  };
  for (const auto& [p, label] : checks) {
    if (p.empty()) continue;
    auto st = lstat_of(p);
    if (!st) return std::unexpected(st.error());
    if (*st && S_ISLNK((*st)->st_mode)) {
      return std::unexpected(PromptHistoryError{Kind::PermissionDenied,
                                                std::string(label) + " is a symlink: " + p.string()});
    }
  }
  return {};
}

std::expected<std::vector<ReadHistoryEntry>, PromptHistoryError> read_history_file(const fs::path& path) {
  if (auto ok = ensure_no_symlinks(path); !ok) return std::unexpected(ok.error());
  auto content = base::read_file_nofollow(path);
  if (!content) {
    if (content.error().error_number == ENOENT) return std::vector<ReadHistoryEntry>{};
    return std::unexpected(from_file_error(content.error()));
  }
  std::vector<ReadHistoryEntry> out;
  std::uint64_t legacy = 0;
  std::size_t start = 0;
  const std::string& text = *content;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!base::is_valid_utf8(line)) {
      return std::unexpected(PromptHistoryError{Kind::InvalidData, "history file is not UTF-8: " + path.string()});
    }
    if (auto v2 = rl::try_from_json<PromptHistoryRecordV2>(line)) {
      if (base::is_unicode_blank(v2->text)) continue;
      out.push_back({{std::move(v2->text), v2->seq, v2->kind == PromptHistoryKind::command && v2->command_shared,
                      v2->kind},
                     false});
    } else if (auto v1 = rl::try_from_json<PromptHistoryRecordV1>(line)) {
      if (base::is_unicode_blank(v1->prompt)) continue;
      out.push_back({{std::move(v1->prompt), legacy++, false, PromptHistoryKind::prompt}, true});
    }
  }
  return out;
}

std::expected<void, PromptHistoryError> write_history_file(const fs::path& path,
                                                           const std::vector<PromptHistoryEntry>& entries) {
  if (auto ok = ensure_no_symlinks(path); !ok) return std::unexpected(ok.error());
  if (path.filename().empty()) {
    return std::unexpected(PromptHistoryError{Kind::InvalidInput, "history path has no file name"});
  }
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto made = base::create_directories_durably(dir); !made) {
    return std::unexpected(from_file_error(made.error()));
  }
  if (auto ok = ensure_no_symlinks(path); !ok) return std::unexpected(ok.error());
  std::string bytes;
  for (const auto& e : entries) {
    bytes += rl::to_json(PromptHistoryRecordV2{e.text, e.kind, e.command_shared, e.seq});
    bytes += '\n';
  }
  if (auto written = base::write_file_atomic_exact_mode(path, bytes, 0600); !written) {
    return std::unexpected(from_file_error(written.error()));
  }
  return {};
}

std::expected<void, PromptHistoryError> append_history_record(const HistoryFileTarget& target,
                                                              const PromptHistoryEntry& entry) {
  auto read = read_history_file(target.path);
  if (!read) return std::unexpected(read.error());
  std::vector<PromptHistoryEntry> entries;
  entries.reserve(read->size() + 1);
  for (auto& [e, legacy] : *read) entries.push_back(std::move(e));
  if (target.max_entries > 0 && !base::is_unicode_blank(entry.text)) entries.push_back(entry);
  return write_history_file(target.path, trim_per_kind(std::move(entries), target.max_entries));
}

std::expected<LoadedPromptHistory, PromptHistoryError> load_for_config(const std::optional<fs::path>& config_dir,
                                                                       const fs::path& project_dir, bool persist,
                                                                       std::size_t max_entries) {
  if (!persist) return LoadedPromptHistory{PromptHistory::empty(max_entries), {}, {}, {}};
  if (!config_dir) {
    return std::unexpected(
        PromptHistoryError{Kind::NotFound, "no user config directory is available for prompt history"});
  }
  const fs::path dir = *config_dir / "prompt_history" / prompt_history_project_key(project_dir.string());
  const fs::path legacy = dir / "prompt.txt";
  const fs::path current = dir / file_name_of(PromptHistoryKind::prompt);

  auto legacy_st = lstat_of(legacy);
  if (!legacy_st) return std::unexpected(legacy_st.error());
  auto current_st = lstat_of(current);
  if (!current_st) return std::unexpected(current_st.error());
  if (*legacy_st && !*current_st) {
    if (auto ok = ensure_no_symlinks(legacy); !ok) return std::unexpected(ok.error());
    if (auto ok = ensure_no_symlinks(current); !ok) return std::unexpected(ok.error());
    if (::rename(legacy.c_str(), current.c_str()) != 0) {
      return std::unexpected(from_errno("rename", legacy, errno));
    }
  }

  std::vector<ReadHistoryEntry> all;
  for (auto kind : kKinds) {
    auto read = read_history_file(dir / file_name_of(kind));
    if (!read) return std::unexpected(read.error());
    std::move(read->begin(), read->end(), std::back_inserter(all));
  }
  std::optional<std::uint64_t> newest;
  for (const auto& [e, is_legacy] : all) {
    if (!is_legacy) newest = std::max(newest.value_or(0), e.seq);
  }
  std::uint64_t next = newest ? *newest + 1 : 0;
  std::vector<PromptHistoryEntry> entries;
  entries.reserve(all.size());
  for (auto& [e, is_legacy] : all) {
    if (is_legacy) e.seq = next++;
    entries.push_back(std::move(e));
  }
  entries = trim_per_kind(std::move(entries), max_entries);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].seq == entries[i - 1].seq) {
      for (std::size_t k = 0; k < entries.size(); ++k) entries[k].seq = k;
      break;
    }
  }
  for (auto kind : kKinds) {
    std::vector<PromptHistoryEntry> of_kind;
    for (const auto& e : entries) {
      if (e.kind == kind) of_kind.push_back(e);
    }
    if (auto ok = write_history_file(dir / file_name_of(kind), of_kind); !ok) return std::unexpected(ok.error());
  }
  LoadedPromptHistory loaded{PromptHistory::from_entries(std::move(entries), max_entries), {}, {}, {}};
  loaded.prompt_file = HistoryFileTarget{dir / file_name_of(PromptHistoryKind::prompt), max_entries};
  loaded.command_file = HistoryFileTarget{dir / file_name_of(PromptHistoryKind::command), max_entries};
  loaded.slash_file = HistoryFileTarget{dir / file_name_of(PromptHistoryKind::slash), max_entries};
  return loaded;
}

}  // namespace ow::cli::tui
