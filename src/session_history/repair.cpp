#include "session_history/repair.hpp"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/file_ops.hpp"
#include "base/fs_seam.hpp"
#include "base/record/api.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "core/ids/session_record.hpp"
#include "session_history/lock.hpp"
#include "session_history/manifest.hpp"
#include "session_history/reader.hpp"
#include "session_history/record.hpp"

namespace ow::session_history {

namespace fs = std::filesystem;

namespace {

template <class Case>
std::unexpected<SessionHistoryError> refuse(Case c) {
  return std::unexpected(SessionHistoryError(std::move(c)));
}

// --- a JSON scan that finds spans without building values ---

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::size_t skip_ascii_whitespace(std::string_view s, std::size_t i) {
  while (i < s.size() && is_ws(s[i])) ++i;
  return i;
}

// The end (past the closing quote) of the string that opens at `i`.
std::optional<std::size_t> json_string_span(std::string_view s, std::size_t i) {
  if (i >= s.size() || s[i] != '"') return std::nullopt;
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == '"') {
      return j + 1;
    }
  }
  return std::nullopt;
}

// The end of the value that starts at `i`.
std::optional<std::size_t> json_value_span(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::nullopt;
  const char open = s[i];
  if (open == '"') return json_string_span(s, i);
  if (open == '{' || open == '[') {
    const char close = open == '{' ? '}' : ']';
    std::size_t depth = 0;
    for (std::size_t j = i; j < s.size();) {
      if (s[j] == '"') {
        auto end = json_string_span(s, j);
        if (!end) return std::nullopt;
        j = *end;
        continue;
      }
      if (s[j] == open) ++depth;
      if (s[j] == close && --depth == 0) return j + 1;
      ++j;
    }
    return std::nullopt;
  }
  std::size_t j = i;
  while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n' && s[j] != '\r' && s[j] != ',' && s[j] != '}' &&
         s[j] != ']')
    ++j;
  if (j == i) return std::nullopt;
  return j;
}

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::optional<std::string> decode_key(std::string_view quoted) {
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  auto decoded = rl::try_from_json<std::string>(quoted);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Walks the object that opens at `i`, noting the value span of `key` (the last one wins);
// nothing when the text is not an object. `*end` is set past the closing brace.
std::optional<std::optional<Span>> find_member_value_span(std::string_view s, std::size_t i, std::string_view key,
                                                          std::size_t* end = nullptr) {
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  std::optional<Span> found;
  i = skip_ascii_whitespace(s, i + 1);
  if (i < s.size() && s[i] == '}') {
    if (end) *end = i + 1;
    return found;
  }
  for (;;) {
    auto key_end = json_string_span(s, i);
    if (!key_end) return std::nullopt;
    auto name = decode_key(s.substr(i, *key_end - i));
    if (!name) return std::nullopt;
    i = skip_ascii_whitespace(s, *key_end);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = skip_ascii_whitespace(s, i + 1);
    auto value_end = json_value_span(s, i);
    if (!value_end) return std::nullopt;
    if (*name == key) found = Span{i, *value_end};
    i = skip_ascii_whitespace(s, *value_end);
    if (i >= s.size()) return std::nullopt;
    if (s[i] == '}') {
      if (end) *end = i + 1;
      return found;
    }
    if (s[i] != ',') return std::nullopt;
    i = skip_ascii_whitespace(s, i + 1);
  }
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The span of the present item's "raw_index" digits inside the payload value at `payload`.
std::optional<Span> raw_index_span(std::string_view s, Span payload) {
  auto state = find_member_value_span(s, payload.begin, "state");
  if (!state || !*state) return std::nullopt;
  if (s.substr((*state)->begin, (*state)->end - (*state)->begin) != "\"present\"") {
    auto decoded = rl::try_from_json<std::string>(s.substr((*state)->begin, (*state)->end - (*state)->begin));
    if (!decoded || *decoded != "present") return std::nullopt;
  }
  auto item = find_member_value_span(s, payload.begin, "item");
  if (!item || !*item || s[(*item)->begin] != '{') return std::nullopt;
  auto raw = find_member_value_span(s, (*item)->begin, "raw_index");
  if (!raw || !*raw) return std::nullopt;
  if (!all_digits(s.substr((*raw)->begin, (*raw)->end - (*raw)->begin))) return std::nullopt;
  return *raw;
}

Result<void> write_new_file_durably(const fs::path& path, std::string_view bytes) {
  auto out = base::create_exclusive_nofollow(path, 0600);
  if (!out) return std::unexpected(SessionHistoryError(std::move(out.error())));
  if (auto w = base::write_all(out->get(), std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                               path);
      !w)
    return std::unexpected(SessionHistoryError(std::move(w.error())));
  if (auto f = base::full_flush(out->get(), path); !f) return std::unexpected(SessionHistoryError(std::move(f.error())));
  if (auto c = out->close(path); !c) return std::unexpected(SessionHistoryError(std::move(c.error())));
  return fsync_dir(path.has_parent_path() ? path.parent_path() : fs::path("."));
}

bool exists_no_follow(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> renumber_record_line(std::string_view line, std::uint64_t parsed_index,
                                                std::uint64_t position) {
  const std::size_t start = skip_ascii_whitespace(line, 0);
  auto index = find_member_value_span(line, start, "index");
  if (!index || !*index || !all_digits(line.substr((*index)->begin, (*index)->end - (*index)->begin)))
    return std::nullopt;
  std::optional<Span> raw;
  if (auto payload = find_member_value_span(line, start, "public_payload"); payload && *payload &&
                                                                            line[(*payload)->begin] == '{')
    raw = raw_index_span(line, **payload);
  const std::string p = std::to_string(position);
  std::vector<Span> edits;
  if (parsed_index != position) edits.push_back(**index);
  if (raw && line.substr(raw->begin, raw->end - raw->begin) != p) edits.push_back(*raw);
  std::sort(edits.begin(), edits.end(), [](const Span& x, const Span& y) { return x.begin > y.begin; });
  std::string out(line);
  for (const Span& edit : edits) out.replace(edit.begin, edit.end - edit.begin, p);
  return out;
}

std::string repair_backup_name(base::Timestamp now) {
  std::string text = base::format_rfc3339(now);
  std::erase_if(text, [](char c) { return c == '-' || c == ':'; });
  return "log.jsonl.corrupt-" + text;
}

Result<fs::path> unique_artifact_path(const fs::path& dir, std::string_view base) {
  const fs::path parent = dir.empty() ? fs::path(".") : dir;
  for (int n = 0; n < 10000; ++n) {
    const fs::path candidate = parent / (n == 0 ? std::string(base) : fmt::format("{}-{}", base, n));
    if (!exists_no_follow(candidate)) return candidate;
  }
  return refuse(SessionHistoryError::RepairArtifactName{});
}

Result<RepairOutcome> repair_v1_order_corrupt_log(const SessionStoreRoots& roots, const core::SessionId& id) {
  const fs::path v1 = roots.v1_session(id);
  if (!exists_no_follow(v1)) return refuse(SessionHistoryError::NoRepairableHistory{});
  OW_TRY(reject_symlink(v1));
  {
    struct stat st{};
    if (::lstat((v1 / kManifestFileName).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return refuse(SessionHistoryError::NoRepairableHistory{});
  }
  OW_TRY(read(v1, id));
  const fs::path log = v1 / "log.jsonl";
  OW_TRY(reject_symlink_file(log));
  auto read_bytes = base::read_file_nofollow(log);
  if (!read_bytes) return std::unexpected(SessionHistoryError(std::move(read_bytes.error())));
  const std::string& bytes = *read_bytes;
  if (!base::is_valid_utf8(bytes)) return refuse(SessionHistoryError::RepairMalformedRecord{1});
  if (!bytes.empty() && bytes.back() != '\n') return refuse(SessionHistoryError::RepairTornTail{});

  struct Line {
    std::string_view text;
    std::uint64_t number = 0;
    std::optional<HistoryRecordV1> record;
  };
  std::vector<Line> lines;
  std::uint64_t records = 0;
  for (std::size_t start = 0, number = 1; start < bytes.size(); ++number) {
    const std::size_t nl = bytes.find('\n', start);
    const std::string_view text = std::string_view(bytes).substr(start, nl - start);
    start = nl + 1;
    Line line{text, number, std::nullopt};
    const std::string_view trimmed = base::trim_unicode_whitespace(text);
    if (!trimmed.empty()) {
      auto record = from_line(trimmed);
      if (!record) return refuse(SessionHistoryError::RepairMalformedRecord{number});
      line.record = std::move(*record);
      ++records;
    }
    lines.push_back(std::move(line));
  }
  {
    const HistoryRecordV1* previous = nullptr;
    std::uint64_t k = 0;
    for (const Line& line : lines) {
      if (!line.record) continue;
      ++k;
      if (previous && line.record->committed_at < previous->committed_at)
        return refuse(SessionHistoryError::RepairDecreasingCommittedAt{k});
      previous = &*line.record;
    }
  }
  auto strict = parse_v1_history(bytes);
  if (strict) {
    if (strict->torn_tail) return refuse(SessionHistoryError::RepairTornTail{});
    return RepairOutcome{};
  }
  if (!strict.error().as<SessionHistoryError::HistoryCorrupt>()) return std::unexpected(std::move(strict.error()));

  std::string repaired;
  repaired.reserve(bytes.size() + 64);
  std::uint64_t position = 0;
  for (const Line& line : lines) {
    if (!line.record) {
      repaired.append(line.text);
    } else {
      auto renumbered = renumber_record_line(line.text, line.record->index, position++);
      if (!renumbered) return refuse(SessionHistoryError::RepairMalformedRecord{line.number});
      repaired.append(*renumbered);
    }
    repaired.push_back('\n');
  }

  auto backup = OW_TRY(unique_artifact_path(v1, repair_backup_name(base::now_utc())));
  OW_TRY(write_new_file_durably(backup, bytes));
  auto temp = OW_TRY(unique_artifact_path(v1, "log.jsonl.repair-" + base::new_uuid_v4().to_string()));
  if (auto written = write_new_file_durably(temp, repaired); !written) {
    (void)base::file_system().unlink(temp.c_str());
    return std::unexpected(std::move(written.error()));
  }
  if (base::file_system().rename(temp.c_str(), log.c_str()) != 0) {
    const int error_number = errno;
    (void)base::file_system().unlink(temp.c_str());
    return refuse(SessionHistoryError::Io{base::FileError{"rename", log, error_number}});
  }
  OW_TRY(fsync_dir(v1));
  auto reread = OW_TRY(read_v1_history(log));
  if (reread.torn_tail || reread.records.size() != records)
    return refuse(SessionHistoryError::RepairValidationFailed{});
  return RepairOutcome{backup};
}

namespace {

// The checks both repairs make before they read the log: a v1 session with its manifest, no
// symbolic link at the directory or the log.
Result<fs::path> repairable_log(const SessionStoreRoots& roots, const core::SessionId& id) {
  const fs::path v1 = roots.v1_session(id);
  if (!exists_no_follow(v1)) return refuse(SessionHistoryError::NoRepairableHistory{});
  OW_TRY(reject_symlink(v1));
  {
    struct stat st{};
    if (::lstat((v1 / kManifestFileName).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return refuse(SessionHistoryError::NoRepairableHistory{});
  }
  OW_TRY(read(v1, id));
  const fs::path log = v1 / "log.jsonl";
  OW_TRY(reject_symlink_file(log));
  return log;
}

// Writes `text` under a fresh temporary name beside the log and renames it over the log.
Result<void> replace_log(const fs::path& log, std::string_view text) {
  const fs::path dir = log.parent_path();
  auto temp = OW_TRY(unique_artifact_path(dir, "log.jsonl.repair-" + base::new_uuid_v4().to_string()));
  if (auto written = write_new_file_durably(temp, text); !written) {
    (void)base::file_system().unlink(temp.c_str());
    return std::unexpected(std::move(written.error()));
  }
  if (base::file_system().rename(temp.c_str(), log.c_str()) != 0) {
    const int error_number = errno;
    (void)base::file_system().unlink(temp.c_str());
    return refuse(SessionHistoryError::Io{base::FileError{"rename", log, error_number}});
  }
  return fsync_dir(dir);
}

// Fails while record.json names a live daemon or cannot be judged; the caller holds the lock.
Result<void> verify_no_live_owner(const SessionStoreRoots& roots, const core::SessionId& id, const OwnershipProbe& probe) {
  const fs::path record_path = roots.v1_session(id) / "record.json";
  auto text = base::read_file_nofollow(record_path);
  if (text) {
    auto record = rl::try_from_json<core::SessionRecord>(*text);
    if (!record)
      return refuse(SessionHistoryError::OwnershipUnverified{"record.json is malformed: " + record.error().display()});
    if (record->session_id != id)
      return refuse(SessionHistoryError::OwnershipUnverified{"record.json names a different session"});
    auto alive = probe(record->pid, record->process_start_token);
    if (!alive) return refuse(SessionHistoryError::OwnershipUnverified{alive.error()});
    if (*alive) return refuse(SessionHistoryError::OwnedByLiveDaemon{record->pid});
  } else if (text.error().error_number != ENOENT) {
    return refuse(SessionHistoryError::OwnershipUnverified{
        fmt::format("could not read {}: {}", record_path.string(), text.error().os_message())});
  }
  return {};
}

}  // namespace

Result<std::optional<TailRecoveryOutcome>> recover_v1_damaged_log(const SessionStoreRoots& roots,
                                                                  const core::SessionId& id) {
  auto log = OW_TRY(repairable_log(roots, id));
  auto read_bytes = base::read_file_nofollow(log);
  if (!read_bytes) return std::unexpected(SessionHistoryError(std::move(read_bytes.error())));
  const std::string& bytes = *read_bytes;
  auto strict = parse_v1_history(bytes);
  std::uint64_t first_damaged = 0;
  if (strict) {
    if (!strict->torn_tail) return std::optional<TailRecoveryOutcome>{};
    first_damaged = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
  } else if (const auto* corrupt = strict.error().as<SessionHistoryError::HistoryCorrupt>()) {
    first_damaged = corrupt->line;
  } else {
    return std::unexpected(std::move(strict.error()));
  }
  // The bytes of the lines before the damaged one, each with its line feed.
  std::size_t keep = 0;
  for (std::uint64_t line = 1; line < first_damaged; ++line) keep = bytes.find('\n', keep) + 1;
  const std::string_view kept_text = std::string_view(bytes).substr(0, keep);
  auto kept = parse_v1_history(kept_text);
  if (!kept || kept->torn_tail) return refuse(SessionHistoryError::RepairValidationFailed{});
  const std::uint64_t total_lines =
      static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n')) + (bytes.ends_with('\n') ? 0 : 1);

  auto backup = OW_TRY(unique_artifact_path(log.parent_path(), repair_backup_name(base::now_utc())));
  OW_TRY(write_new_file_durably(backup, bytes));
  OW_TRY(replace_log(log, kept_text));
  auto reread = OW_TRY(read_v1_history(log));
  if (reread.torn_tail || reread.records.size() != kept->records.size())
    return refuse(SessionHistoryError::RepairValidationFailed{});
  return std::optional<TailRecoveryOutcome>{
      TailRecoveryOutcome{backup, kept->records.size(), first_damaged, total_lines - (first_damaged - 1)}};
}

Result<std::optional<TailRecoveryOutcome>> recover_v1_damaged_log_with_lock(const SessionStoreRoots& roots,
                                                                            const core::SessionId& id,
                                                                            const OwnershipProbe& probe) {
  auto lock = SessionStorageLock::try_acquire(roots.lock_path(id));
  if (!lock) return std::unexpected(std::move(lock.error()));
  OW_TRY(verify_no_live_owner(roots, id, probe));
  return recover_v1_damaged_log(roots, id);
}

Result<RepairOutcome> repair_v1_order_corrupt_log_with_lock(const SessionStoreRoots& roots, const core::SessionId& id,
                                                            const OwnershipProbe& probe) {
  auto lock = SessionStorageLock::try_acquire(roots.lock_path(id));
  if (!lock) return std::unexpected(std::move(lock.error()));
  OW_TRY(verify_no_live_owner(roots, id, probe));
  return repair_v1_order_corrupt_log(roots, id);
}

}  // namespace ow::session_history
