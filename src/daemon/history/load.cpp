#include "daemon/history/load.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/file_ops.hpp"
#include "base/fs_seam.hpp"
#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/json_tree.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/message/legacy_tail.hpp"
#include "daemon/history/legacy_load.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/history/rewrite.hpp"
#include "session_history/reader.hpp"

namespace ow::daemon::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLoadTarget = "ostrawind_daemon::history";

bool is_hex_fingerprint(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::optional<rl::JsonNode> member(rl::JsonNode object, std::string_view key) {
  for (std::size_t i = 0; i < object.size(); ++i)
    if (object.key(i) == key) return object.value(i);
  return std::nullopt;
}

}  // namespace

// Each complete line's "index" against the previous readable line's. Stops without a verdict
// at the first line that is not JSON with an unsigned "index" and a "message".
std::string diagnose_v1_indexes(std::string_view bytes) {
  std::optional<std::uint64_t> previous_index;
  boost::json::value previous_message;
  std::string hint;
  for_each_complete_line(bytes, [&](std::uint64_t line, std::size_t, std::string_view raw) {
    const std::string_view text = base::trim_unicode_whitespace(raw);
    if (text.empty()) return true;
    auto tree = rl::parse_json_text(text);
    if (!tree || tree->root().kind() != rl::NodeKind::object) return false;
    const auto index = member(tree->root(), "index");
    const auto message = member(tree->root(), "message");
    if (!index || index->kind() != rl::NodeKind::u64 || !message) return false;
    boost::json::value current_message = rl::dom_from_node(*message);
    if (previous_index) {
      const char* diagnosis = nullptr;
      if (index->as_u64() < *previous_index)
        diagnosis = "adjacent out-of-order indexes";
      else if (index->as_u64() == *previous_index)
        diagnosis = current_message == previous_message ? "duplicate index" : "duplicate index with mixed content";
      if (diagnosis) {
        hint = fmt::format("; {} at line {}", diagnosis, line);
        return false;
      }
    }
    previous_index = index->as_u64();
    previous_message = std::move(current_message);
    return true;
  });
  return hint;
}

namespace {

HistoryError corrupt_v1(const fs::path& log, const std::string& error, const std::string& hint) {
  return HistoryError::blocking(fmt::format("{}{}: {}{}", kCorruptV1HistoryText, log.string(), error, hint));
}

Result<std::vector<core::Message>> load_legacy(const fs::path& log, bool repair) {
  auto durable = OW_TRY(load_history_with_provenance(log, repair));
  return migrate_legacy_tail_messages(log, std::move(durable).into_messages(), repair);
}

}  // namespace

bool native_value_is_valid(const core::Message& message) {
  using M = core::Message;
  if (const auto* b = std::get_if<M::NativeCompactionBoundaryV1>(&message.value)) return b->boundary.validate().has_value();
  if (const auto* t = std::get_if<M::PortableContextTransitionV1>(&message.value))
    return t->transition.carriers.validate().has_value();
  if (const auto* m = std::get_if<M::NativeMeasurementMarkerV1>(&message.value))
    return is_hex_fingerprint(m->marker.request_fingerprint);
  if (const auto* o = std::get_if<M::NativeMeasurementObservationV1>(&message.value))
    return is_hex_fingerprint(o->observation.request_fingerprint);
  return true;
}

void persist_torn_tail_truncation(const fs::path& log, std::uint64_t keep) {
  // Without O_CREAT and O_TRUNC: opening must neither make nor wipe the log.
  const int fd = base::file_system().open(log.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    const base::FileError e{"open", log, errno};
    OW_LOG_WARN(kLoadTarget, "could not open log.jsonl to persist torn-tail truncation; will retry on next startup",
                {"path", log.string()}, {"err", e.os_message()});
    return;
  }
  base::UniqueFd file(fd);
  if (base::file_system().ftruncate(fd, static_cast<off_t>(keep)) != 0) {
    const base::FileError e{"ftruncate", log, errno};
    OW_LOG_WARN(kLoadTarget, "could not set_len log.jsonl to persist torn-tail truncation; will retry on next startup",
                {"path", log.string()}, {"err", e.os_message()});
    return;
  }
  if (auto r = base::full_flush(fd, log); !r)
    OW_LOG_WARN(kLoadTarget, "could not fsync log.jsonl after torn-tail truncation; truncation may not be durable",
                {"path", log.string()}, {"err", r.error().os_message()});
}

Result<std::vector<core::Message>> load_v1_messages_file(const fs::path& log, bool repair_on_disk) {
  struct stat st{};
  if (::stat(log.c_str(), &st) != 0) return std::vector<core::Message>{};
  auto bytes = session_history::read_file_with_progress(log, {});
  if (!bytes) return std::unexpected(corrupt_v1(log, bytes.error().display(), ""));
  auto history = session_history::parse_v1_history(*bytes);
  // The diagnosis only feeds the refusal's text, so a sound log is parsed once.
  if (!history) return std::unexpected(corrupt_v1(log, history.error().display(), diagnose_v1_indexes(*bytes)));
  if (history->torn_tail && repair_on_disk) {
    const std::size_t kept = complete_prefix_length(*bytes);
    OW_LOG_WARN(kLoadTarget, "truncated torn tail in v1 history; complete prefix retained", {"path", log.string()},
                {"full_len", static_cast<std::uint64_t>(bytes->size())}, {"kept_len", static_cast<std::uint64_t>(kept)});
    persist_torn_tail_truncation(log, kept);
  }
  std::vector<core::Message> messages;
  messages.reserve(history->records.size());
  for (auto& record : history->records) {
    if (!native_value_is_valid(record.message))
      return std::unexpected(HistoryError::NativeCorruption{
          NativeHistoryCorruption{log, std::string(kNativeValidationReason), record.index, record.index + 1}});
    messages.push_back(std::move(record.message));
  }
  return messages;
}

Result<std::vector<core::Message>> migrate_legacy_tail_messages(const fs::path& log, std::vector<core::Message> messages,
                                                                bool repair_on_disk) {
  core::NormalizedLog normalized = core::normalize_legacy_fencepost_tails(std::move(messages));
  if (repair_on_disk && normalized.changed) {
    OW_TRY(rewrite_truncated_to_path_impl(log, normalized.messages, std::nullopt));
  }
  return std::move(normalized.messages);
}

Result<std::vector<core::Message>> load_history(const fs::path& session_dir) {
  const fs::path log = log_path(session_dir);
  if (SessionLogFormat::detect(session_dir).is_v1()) return load_v1_messages_file(log, true);
  return load_legacy(log, true);
}

Result<std::vector<core::Message>> load_history_from_path(const fs::path& log) {
  if (detect_path_format(log)) return load_v1_messages_file(log, true);
  return load_legacy(log, true);
}

Result<std::vector<core::Message>> load_history_snapshot_from_path(const fs::path& log) {
  if (detect_path_format(log)) return load_v1_messages_file(log, false);
  return load_legacy(log, false);
}

Result<std::vector<core::Message>> parse_history_snapshot_strict(const fs::path& path_for_errors, std::string_view bytes) {
  std::vector<core::Message> out;
  std::optional<HistoryError> failure;
  for_each_complete_line(bytes, [&](std::uint64_t line, std::size_t, std::string_view text) {
    if (text.find_first_not_of(" \t\n\f\r") == std::string_view::npos) return true;
    const rl::JsonStream stream = rl::parse_json_stream(text);
    std::optional<rl::ReadError> message_error;
    for (const auto& value : stream.values) {
      auto message = rl::try_from_node<core::Message>(value.value);
      if (!message) {
        message_error = std::move(message.error());
        break;
      }
      out.push_back(std::move(*message));
    }
    if (!message_error && stream.error)
      message_error = rl::ReadError{stream.error->cls == rl::JsonSyntaxError::Class::eof ? rl::ReadError::Class::eof
                                                                                           : rl::ReadError::Class::syntax,
                                    stream.error->message, stream.error->pos};
    if (!message_error) return true;
    auto record = session_history::from_line(text);
    if (!record) {
      failure = HistoryError::StrictParse{path_for_errors, line, std::move(*message_error)};
      return false;
    }
    out.push_back(std::move(record->message));
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

}  // namespace ow::daemon::history
