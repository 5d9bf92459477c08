#include "daemon/history/legacy_load.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/record/api.hpp"
#include "base/record/json_tree.hpp"
#include "base/utf8.hpp"
#include "daemon/history/load.hpp"
#include "session_history/reader.hpp"
#include "session_history/record.hpp"

namespace ow::daemon::history {

namespace fs = std::filesystem;

namespace {

bool is_native_kind(const std::optional<std::string>& kind) {
  return kind && (*kind == "native_compaction_boundary_v1" || *kind == "portable_context_transition_v1" ||
                  *kind == "native_measurement_marker_v1" || *kind == "native_measurement_observation_v1");
}

std::optional<std::string> string_member(rl::JsonNode object, std::string_view key) {
  if (object.kind() != rl::NodeKind::object) return std::nullopt;
  for (std::size_t i = 0; i < object.size(); ++i)
    if (object.key(i) == key) {
      if (object.value(i).kind() == rl::NodeKind::string) return std::string(object.value(i).as_string());
      return std::nullopt;
    }
  return std::nullopt;
}

std::optional<std::string> kind_of(rl::JsonNode value) {
  if (auto kind = string_member(value, "type")) return kind;
  if (value.kind() != rl::NodeKind::object) return std::nullopt;
  for (std::size_t i = 0; i < value.size(); ++i)
    if (value.key(i) == "message") return string_member(value.value(i), "type");
  return std::nullopt;
}

struct Pending {
  std::string reason;
  std::uint64_t ordinal = 0;
  std::uint64_t line = 0;
};

HistoryError corruption(const fs::path& log, std::string reason, std::uint64_t ordinal, std::uint64_t line) {
  return HistoryError::NativeCorruption{NativeHistoryCorruption{log, std::move(reason), ordinal, line}};
}

}  // namespace

std::vector<core::Message> DurableHistory::into_messages() && {
  std::vector<core::Message> out;
  out.reserve(entries.size());
  for (auto& e : entries)
    if (e.message) out.push_back(std::move(*e.message));
  return out;
}

Result<DurableHistory> load_history_with_provenance(const fs::path& log, bool repair_on_disk) {
  DurableHistory out;
  struct stat st{};
  if (::stat(log.c_str(), &st) != 0) return out;
  auto bytes = session_history::read_file_with_progress(log, {});
  if (!bytes) {
    const auto* io = bytes.error().as<session_history::SessionHistoryError::Io>();
    return std::unexpected(HistoryError::io(log, io ? io->error : base::FileError{"read", log, EIO}));
  }
  std::string_view prefix = *bytes;
  if (!bytes->empty() && bytes->back() != '\n') {
    prefix = prefix.substr(0, complete_prefix_length(*bytes));
    out.torn_tail = true;
    if (repair_on_disk) persist_torn_tail_truncation(log, prefix.size());
  }

  std::optional<Pending> pending;
  std::optional<HistoryError> failure;
  bool native_seen = false;
  bool native_kept = false;
  auto set_aside = [&](std::string reason, std::uint64_t line) {
    if (!pending) pending = Pending{std::move(reason), out.entries.size(), line};
  };
  auto fail = [&](std::string reason, std::uint64_t line) {
    failure = corruption(log, std::move(reason), out.entries.size(), line);
    return false;
  };
  for_each_complete_line(prefix, [&](std::uint64_t line, std::size_t line_offset, std::string_view text) {
    if (text.empty()) return true;
    if (!base::is_valid_utf8(text)) {
      if (native_seen) return fail("complete history value is not valid UTF-8", line);
      set_aside("complete history value is not valid UTF-8", line);
      return true;
    }
    const rl::JsonStream stream = rl::parse_json_stream(text);
    bool line_yielded = false;
    std::size_t previous_end = 0;
    for (const auto& value : stream.values) {
      DurableHistoryEntry entry;
      entry.raw = std::string(text.substr(previous_end, value.end_offset - previous_end));
      entry.byte_offset = line_offset + previous_end;
      previous_end = value.end_offset;
      entry.kind = kind_of(value.value);
      if (is_native_kind(entry.kind)) native_seen = true;
      if (auto message = rl::try_from_node<core::Message>(value.value)) {
        entry.message = std::move(*message);
      } else if (auto record = session_history::from_line(entry.raw)) {
        entry.message = std::move(record->message);
      } else if (native_seen) {
        return fail(std::string(kNativeValidationReason), line);
      }
      if (entry.message && !native_value_is_valid(*entry.message)) return fail(std::string(kNativeValidationReason), line);
      entry.ordinal = out.entries.size();
      entry.line = line;
      if (is_native_kind(entry.kind)) native_kept = true;
      line_yielded = true;
      out.entries.push_back(std::move(entry));
    }
    if (!stream.error) return true;
    std::string reason = line_yielded ? "malformed complete value follows native history"
                         : native_seen ? "complete history value could not be parsed"
                                       : "malformed complete value in history";
    if (native_seen) return fail(std::move(reason), line);
    set_aside(std::move(reason), line);
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  if (pending && native_kept)
    return std::unexpected(corruption(
        log,
        fmt::format("malformed complete value in native-bearing history at ordinal {} (line {}): ordinal/source proof "
                    "unavailable",
                    pending->ordinal, pending->line),
        pending->ordinal, pending->line));
  return out;
}

}  // namespace ow::daemon::history
