// The load of a v1 log into a HistoryLog: one pass over the file in a few parallel parts, each
// reading its lines in chunks and judging every one with the strict reader, as
// read_v1_history does, then keeping only the summary and the messages a resume reads.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/json_tree.hpp"
#include "base/try.hpp"
#include "core/message/tool_batches.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/log_index.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/history/public_spool.hpp"
#include "session_history/reader.hpp"
#include "session_history/record.hpp"

namespace ow::daemon::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogScanTarget = "ostrawind_daemon::history";
constexpr std::size_t kChunk = 256 * 1024;   // per part, so that the parts stay small beside the log
constexpr std::uint64_t kParallelFromBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxParts = 16;

template <class T>
constexpr std::size_t kind_of = kMessageKind<T>;

// The kinds a resume reads in full, wherever they are (reminders only after the last boundary).
bool kept_kind(const core::Message& m) {
  using M = core::Message;
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        return std::is_same_v<T, M::SessionLifecycle> || std::is_same_v<T, M::StateUpdate> ||
               std::is_same_v<T, M::FacetSwitch> || std::is_same_v<T, M::ModelSwitch> ||
               std::is_same_v<T, M::ModelSwitchV1> || std::is_same_v<T, M::ModelSwitchV2> ||
               std::is_same_v<T, M::ModelOptionsChangedV1> || std::is_same_v<T, M::InferenceOutcomeV1> ||
               std::is_same_v<T, M::PermissionModeSwitchV1> ||
               std::is_same_v<T, M::McpServerSwitchV1> || std::is_same_v<T, M::ModelRoutingV1> ||
               std::is_same_v<T, M::ContextCleared> || std::is_same_v<T, M::CompactionFencepost> ||
               std::is_same_v<T, M::NativeCompactionBoundaryV1> || std::is_same_v<T, M::PortableContextTransitionV1> ||
               std::is_same_v<T, M::ImageReference> || std::is_same_v<T, M::SubagentSpawn> ||
               std::is_same_v<T, M::SubagentSpawnV1> || std::is_same_v<T, M::SubagentSpawnV2> ||
               std::is_same_v<T, M::SubagentComplete> || std::is_same_v<T, M::SystemReminder>;
      },
      m.value);
}

// The entries that end the provider epoch a resume scans for reminders (the active plan's
// carrier). A portable transition does not: reminders before it still count.
bool ends_reminder_epoch(std::size_t kind) {
  using M = core::Message;
  return kind == kind_of<M::ContextCleared> || kind == kind_of<M::CompactionFencepost> ||
         kind == kind_of<M::NativeCompactionBoundaryV1>;
}

}  // namespace

namespace {

// The closing quote of the string opened at `open`, by memchr: a quote ends the string when an
// even run of backslashes stands before it (each pair is one escaped backslash).
std::size_t string_close(std::string_view text, std::size_t open) {
  for (std::size_t from = open + 1; from < text.size();) {
    const void* found = std::memchr(text.data() + from, '"', text.size() - from);
    if (found == nullptr) return std::string_view::npos;
    const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    std::size_t slashes = 0;
    while (text[quote - 1 - slashes] == '\\') ++slashes;   // stops at the opening quote at the latest
    if (slashes % 2 == 0) return quote;
    from = quote + 1;
  }
  return std::string_view::npos;
}

// The end of the JSON value that starts at `at` in a text the strict reader accepted, found
// by skipping strings and counting brackets; npos when the text is not shaped as expected.
std::size_t skip_value(std::string_view text, std::size_t at) {
  int depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = string_close(text, i);
      if (i == std::string_view::npos) return std::string_view::npos;
      if (depth == 0) return i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;   // the end of a number or a literal that closed its object
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      return i;   // the end of a number or a literal
    }
  }
  return depth == 0 ? text.size() : std::string_view::npos;
}

}  // namespace

std::size_t message_span(std::string_view line) {
  std::size_t i = line.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || line[i] != '{') return std::string_view::npos;
  ++i;
  for (;;) {
    i = line.find_first_not_of(" \t\r\n", i);
    if (i == std::string_view::npos || line[i] != '"') return std::string_view::npos;
    const std::size_t key_end = skip_value(line, i);
    if (key_end == std::string_view::npos) return std::string_view::npos;
    const std::string_view key = line.substr(i + 1, key_end - i - 2);
    i = line.find_first_not_of(" \t\r\n", key_end);
    if (i == std::string_view::npos || line[i] != ':') return std::string_view::npos;
    i = line.find_first_not_of(" \t\r\n", i + 1);
    if (i == std::string_view::npos) return std::string_view::npos;
    const std::size_t value_end = skip_value(line, i);
    if (value_end == std::string_view::npos) return std::string_view::npos;
    if (key == "message") return value_end - i;
    i = line.find_first_not_of(" \t\r\n", value_end);
    if (i == std::string_view::npos || line[i] != ',') return std::string_view::npos;
    ++i;
  }
}

namespace {

// What message_span finds, from the parsed tree: the first member whose key is written
// "message", without escapes.
std::size_t message_source_bytes(rl::JsonNode root) {
  if (root.kind() != rl::NodeKind::object) return std::string_view::npos;
  for (std::size_t i = 0; i < root.size(); ++i)
    if (root.key_node(i).source_text() == "\"message\"") return root.value(i).source_text().size();
  return std::string_view::npos;
}

// One part's public spool: each public item's line, written to an anonymous file as it fills.
struct PartSpool {
  static constexpr std::size_t kFlushBytes = 256 * 1024;   // about the part's read buffer
  base::UniqueFd file;
  std::string pending;
  std::uint64_t written = 0;
  std::vector<std::uint64_t> sizes;
  std::vector<core::PublicHistoryItemV1> first;
  bool failed = false;   // no spool is offered; the capture reads the log itself

  void add(core::PublicHistoryItemV1&& item) {
    if (failed) return;
    auto line = rl::try_to_json(item);
    if (!line) {
      failed = true;
      return;
    }
    sizes.push_back(line->size());
    pending += *line;
    pending += '\n';
    if (first.size() < PreparedPublicSpool::kFirstItems) first.push_back(std::move(item));
    if (pending.size() >= kFlushBytes) flush();
  }
  void flush() {
    if (failed || pending.empty()) return;
    if (!file.valid()) {
      const int fd = ::memfd_create("ostrawind-public-spool", MFD_CLOEXEC);
      if (fd < 0) {
        failed = true;
        return;
      }
      file = base::UniqueFd(fd);
    }
    for (std::size_t done = 0; done < pending.size();) {
      const ssize_t n = ::write(file.get(), pending.data() + done, pending.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = true;
        return;
      }
      done += static_cast<std::size_t>(n);
    }
    written += pending.size();
    pending.clear();
  }
};

// One part of the file: the lines that start in [begin, end).
struct Part {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  // Results, line numbers counted within the part from 1.
  std::uint64_t lines = 0;                 // complete lines owned
  std::vector<LogEntrySummary> entries;
  std::vector<std::uint64_t> record_indexes;
  std::vector<core::Message> kept;
  std::vector<std::string> tool_ids;
  std::optional<core::Message> last;       // the last record's message when it is not kept
  std::uint64_t problem_line = 0;          // the first unparseable line or out-of-order index
  bool torn = false;                       // the file's last piece, unparseable
  std::uint64_t last_newline_end = 0;      // just after the last line feed this part read
  bool saw_end = false;
  std::optional<std::size_t> invalid_native;   // entry position
  std::string io_error;
  std::optional<PartSpool> spool;   // when the load spools the public items
  SpooledRange owned;               // the bytes of the lines judged, and their hash (with a spool)
};

class PartScanner {
 public:
  PartScanner(int fd, std::uint64_t size, Part& part) : fd_(fd), size_(size), part_(part) {}

  void run() {
    std::uint64_t start = part_.begin;
    if (start > 0) {
      // The first line that starts in the range: just after the line feed before it.
      auto nl = find_newline_from(start - 1);
      if (!nl) return;
      start = *nl + 1;
    }
    part_.owned = SpooledRange{start, start, 0};
    if (start >= part_.end && !(start == size_ && part_.end == size_)) return;
    buffer_.clear();
    buffer_offset_ = start;
    for (std::uint64_t at = start;;) {
      if (at >= part_.end && at < size_) return;   // the next part's line
      std::size_t from = static_cast<std::size_t>(at - buffer_offset_);
      std::size_t nl = buffer_.find('\n', from);
      while (nl == std::string::npos) {
        if (!refill(at)) {
          if (!part_.io_error.empty()) return;
          // The file's last piece, after its last line feed.
          part_.saw_end = true;
          part_.last_newline_end = at;
          const std::string_view raw = std::string_view(buffer_).substr(static_cast<std::size_t>(at - buffer_offset_));
          if (!raw.empty()) {
            judge(at, raw, true);
            if (!part_.torn) own(raw, at + raw.size());
          }
          return;
        }
        from = static_cast<std::size_t>(at - buffer_offset_);
        nl = buffer_.find('\n', from);
      }
      const std::string_view raw = std::string_view(buffer_).substr(from, nl - from);
      ++part_.lines;
      if (!judge(at, raw, false)) return;
      at = buffer_offset_ + nl + 1;
      own(raw, at);
      if (at == size_) {
        part_.saw_end = true;
        part_.last_newline_end = at;
        return;
      }
    }
  }

 private:
  void own(std::string_view raw, std::uint64_t end) {
    part_.owned.end = end;
    if (part_.spool) part_.owned.hash = add_line_hash(part_.owned.hash, raw);
  }

  // Keeps the bytes from `keep` on and appends the next chunk; false at the end of the file.
  bool refill(std::uint64_t keep) {
    buffer_.erase(0, static_cast<std::size_t>(keep - buffer_offset_));
    buffer_offset_ = keep;
    const std::uint64_t next = buffer_offset_ + buffer_.size();
    if (next >= size_) return false;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size_ - next));
    const std::size_t old = buffer_.size();
    buffer_.resize(old + want);
    std::size_t done = 0;
    while (done < want) {
      const ssize_t n = ::pread(fd_, buffer_.data() + old + done, want - done, static_cast<off_t>(next + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        part_.io_error = base::FileError{"read", {}, errno}.os_message();
        return false;
      }
      if (n == 0) break;   // shorter than it was: judged as it stands now
      done += static_cast<std::size_t>(n);
    }
    buffer_.resize(old + done);
    if (done == 0) size_ = next;
    return done > 0;
  }

  std::optional<std::uint64_t> find_newline_from(std::uint64_t at) {
    buffer_.clear();
    buffer_offset_ = at;
    std::size_t from = 0;
    for (;;) {
      const std::size_t nl = buffer_.find('\n', from);
      if (nl != std::string::npos) return buffer_offset_ + nl;
      from = buffer_.size();
      const std::uint64_t keep = buffer_offset_ + buffer_.size();
      buffer_.clear();
      buffer_offset_ = keep;
      from = 0;
      if (!refill(keep)) return std::nullopt;
    }
  }

  // False once the part has its verdict (a bad line).
  bool judge(std::uint64_t offset, std::string_view raw, bool last_piece) {
    const std::uint64_t line = part_.lines + (last_piece ? 1 : 0);
    const std::string_view text = reader_text(raw, scratch_);
    if (text.empty()) return true;
    // As session_history::from_line reads a line, with the tree kept for the message's span.
    auto tree = rl::parse_json_text(text);
    std::expected<session_history::HistoryRecordV1, rl::ReadError> record =
        tree ? rl::try_from_node<session_history::HistoryRecordV1>(tree->root())
             : std::unexpected(rl::ReadError{});
    if (!record) {
      if (last_piece) part_.torn = true;
      else part_.problem_line = line;
      return false;
    }
    if (!part_.record_indexes.empty() && part_.record_indexes.back() >= record->index) {
      part_.problem_line = line;
      return false;
    }
    LogEntrySummary e;
    e.offset = offset;
    e.length = static_cast<std::uint32_t>(raw.size());
    e.line = line;
    const core::Message& m = record->message;
    e.kind = static_cast<std::uint8_t>(m.value.index());
    const auto visibility = core::history_visibility(m);
    if (visibility == core::HistoryVisibility::Hidden || visibility == core::HistoryVisibility::Reminder)
      e.flags |= LogEntrySummary::kHiddenOrReminder;
    e.first_id = static_cast<std::uint32_t>(part_.tool_ids.size());
    if (const auto* a = std::get_if<core::Message::Assistant>(&m.value)) {
      for (const auto& block : a->blocks)
        if (const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value)) part_.tool_ids.push_back(use->id);
    } else if (const auto* r = std::get_if<core::Message::ToolResult>(&m.value)) {
      for (const auto& result : r->results) part_.tool_ids.push_back(result.tool_use_id);
    }
    e.id_count = static_cast<std::uint32_t>(part_.tool_ids.size() - e.first_id);
    std::size_t bytes = message_source_bytes(tree->root());
    if (bytes == std::string_view::npos) {
      json_.clear();
      rl::append_json(json_, m);
      bytes = json_.size();
    }
    e.message_bytes = static_cast<std::uint32_t>(std::min<std::size_t>(bytes, UINT32_MAX));
    if (!part_.invalid_native && !native_value_is_valid(m)) part_.invalid_native = part_.entries.size();
    part_.record_indexes.push_back(record->index);
    if (part_.spool) {
      if (auto* present = std::get_if<session_history::PublicPayloadStateV1::Present>(&record->public_payload.value))
        part_.spool->add(std::move(*present->item));
    }
    part_.last.reset();
    if (kept_kind(m)) {
      e.kept = static_cast<std::int32_t>(part_.kept.size());
      part_.kept.push_back(std::move(record->message));
    } else {
      part_.last = std::move(record->message);
    }
    part_.entries.push_back(e);
    return true;
  }

  int fd_;
  std::uint64_t size_;
  Part& part_;
  std::string buffer_;
  std::uint64_t buffer_offset_ = 0;
  std::string scratch_;
  std::string json_;
};

HistoryError corrupt(const fs::path& log, const std::string& error, const std::string& hint) {
  return HistoryError::blocking(fmt::format("v1 history is corrupt at {}: {}{}", log.string(), error, hint));
}

}  // namespace

namespace {

// The parts' spools as one, once the whole log was judged sound.
std::optional<PreparedPublicSpool> join_spools(std::vector<Part>& parts, const struct stat& st, std::uint64_t prefix,
                                               bool ends_at_line_feed) {
  PreparedPublicSpool out;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.prefix_bytes = prefix;
  out.ends_at_line_feed = ends_at_line_feed;
  for (Part& part : parts) {
    out.prefix_lines += part.lines;
    if (!part.record_indexes.empty()) out.last_index = part.record_indexes.back();
    if (part.owned.end > part.owned.begin) out.ranges.push_back(part.owned);
    PartSpool& spool = *part.spool;
    spool.flush();
    if (spool.failed) return std::nullopt;
    if (spool.written > 0) {
      out.parts.push_back(std::move(spool.file));
      out.part_bytes.push_back(spool.written);
    }
    out.bytes += spool.written;
    out.sizes.insert(out.sizes.end(), spool.sizes.begin(), spool.sizes.end());
    for (auto& item : spool.first)
      if (out.first.size() < PreparedPublicSpool::kFirstItems) out.first.push_back(std::move(item));
    part.spool.reset();
  }
  return out;
}

Result<HistoryLog> load_v1_log(const fs::path& log, bool repair_on_disk, bool spool) {
  struct stat st{};
  if (::stat(log.c_str(), &st) != 0) return HistoryLog{};
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        corrupt(log, session_history::SessionHistoryError(base::FileError{"open", log, errno}).display(), ""));
  auto index = std::make_shared<LogIndex>();
  index->file = base::UniqueFd(fd);
  index->path = log;
  if (::fstat(fd, &st) != 0)
    return std::unexpected(
        corrupt(log, session_history::SessionHistoryError(base::FileError{"read", log, errno}).display(), ""));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode)) spool = false;

  // Parts of at least kParallelFromBytes: a thread of its own costs more than a small part saves.
  const std::size_t count = std::clamp<std::size_t>(
      std::min<std::uint64_t>(size / kParallelFromBytes, std::thread::hardware_concurrency()), 1, kMaxParts);
  std::vector<Part> parts(count);
  for (std::size_t i = 0; i < count; ++i) {
    parts[i].begin = size * i / count;
    parts[i].end = i + 1 == count ? size : size * (i + 1) / count;
    if (spool) parts[i].spool.emplace();
  }
  if (count == 1) {
    PartScanner(fd, size, parts[0]).run();
  } else {
    std::vector<std::jthread> workers;
    for (Part& part : parts) workers.emplace_back([fd, size, &part] { PartScanner(fd, size, part).run(); });
  }

  // The verdict, in file order, as the strict reader gives it.
  std::uint64_t lines_before = 0;
  std::optional<std::uint64_t> previous_index;
  bool torn = false;
  std::uint64_t kept_len = 0;
  for (const Part& part : parts) {
    if (!part.io_error.empty())
      return std::unexpected(corrupt(
          log, session_history::SessionHistoryError(base::FileError{"read", log, 0, 0, part.io_error}).display(), ""));
    std::uint64_t bad = part.problem_line;
    if (previous_index && !part.record_indexes.empty() && *previous_index >= part.record_indexes.front() &&
        (bad == 0 || part.entries.front().line < bad))
      bad = part.entries.front().line;
    if (bad != 0) {
      const std::uint64_t line = lines_before + bad;
      std::string hint;
      if (auto bytes = session_history::read_file_with_progress(log, {})) hint = diagnose_v1_indexes(*bytes);
      return std::unexpected(corrupt(
          log, session_history::SessionHistoryError(session_history::SessionHistoryError::HistoryCorrupt{line}).display(),
          hint));
    }
    if (!part.record_indexes.empty()) previous_index = part.record_indexes.back();
    if (part.saw_end) kept_len = part.last_newline_end;
    torn = torn || part.torn;
    lines_before += part.lines;
  }
  if (torn && repair_on_disk) {
    OW_LOG_WARN(kLogScanTarget, "truncated torn tail in v1 history; complete prefix retained", {"path", log.string()},
                {"full_len", size}, {"kept_len", kept_len});
    persist_torn_tail_truncation(log, kept_len);
  }
  // The spool covers the bytes judged; what is appended later the capture reads itself, and a
  // torn tail the load could not cut it finds again.
  const std::uint64_t prefix = torn ? kept_len : size;
  const bool ends_at_line_feed = torn || prefix == 0 || prefix == kept_len;

  // Global lines and positions; reminders only after the last boundary; the last message kept.
  std::size_t total = 0;
  for (const Part& part : parts) total += part.entries.size();
  index->entries.reserve(total);
  std::optional<std::size_t> last_boundary;
  lines_before = 0;
  for (Part& part : parts) {
    const std::uint32_t id_base = static_cast<std::uint32_t>(index->tool_ids.size());
    for (std::size_t i = 0; i < part.entries.size(); ++i) {
      LogEntrySummary e = part.entries[i];
      e.line += lines_before;
      e.first_id += id_base;
      if (ends_reminder_epoch(e.kind)) last_boundary = index->entries.size();
      if (part.invalid_native == i) {
        const std::uint64_t ordinal = part.record_indexes[i];
        return std::unexpected(HistoryError::NativeCorruption{
            NativeHistoryCorruption{log, std::string(kNativeValidationReason), ordinal, ordinal + 1}});
      }
      index->entries.push_back(e);
    }
    for (std::string& id : part.tool_ids) index->tool_ids.push_back(std::move(id));
    part.tool_ids.clear();
    lines_before += part.lines;
  }
  std::vector<core::Message> kept;
  std::size_t position = 0;
  for (Part& part : parts) {
    for (std::size_t i = 0; i < part.entries.size(); ++i, ++position) {
      LogEntrySummary& e = index->entries[position];
      const bool last = position + 1 == index->entries.size();
      if (e.kept < 0) {
        if (last && part.last) {
          e.kept = static_cast<std::int32_t>(kept.size());
          kept.push_back(std::move(*part.last));
        }
        continue;
      }
      core::Message& m = part.kept[static_cast<std::size_t>(e.kept)];
      const bool stale_reminder = e.kind == kind_of<core::Message::SystemReminder> && last_boundary &&
                                  position < *last_boundary && !last;
      if (stale_reminder) {
        e.kept = -1;
        continue;
      }
      e.kept = static_cast<std::int32_t>(kept.size());
      kept.push_back(std::move(m));
    }
    part.kept.clear();
  }
  if (spool) {
    if (auto joined = join_spools(parts, st, prefix, ends_at_line_feed)) offer_prepared_public_spool(std::move(*joined));
  }
  return HistoryLog(std::move(index), std::move(kept));
}

}  // namespace

Result<HistoryLog> load_v1_history_log(const fs::path& log, bool repair_on_disk) {
  return load_v1_log(log, repair_on_disk, false);
}

Result<HistoryLog> load_history_log(const fs::path& session_dir) {
  // A resume's load: the start-up checkpoint reuses its pass (public_spool.hpp).
  if (SessionLogFormat::detect(session_dir).is_v1()) return load_v1_log(log_path(session_dir), true, true);
  auto messages = OW_TRY(load_history(session_dir));
  return HistoryLog(std::move(messages));
}

}  // namespace ow::daemon::history
