#include "daemon/history/history_log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/utf8.hpp"
#include "core/message/tool_batches.hpp"
#include "daemon/history/history_error.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/log_index.hpp"
#include "session_history/record.hpp"

namespace ow::daemon::history {

namespace {

constexpr std::string_view kHistoryLogTarget = "ostrawind_daemon::history";
constexpr std::size_t kAssistant = kMessageKind<core::Message::Assistant>;
constexpr std::size_t kToolResult = kMessageKind<core::Message::ToolResult>;

bool visible_ascii(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x80 && b != ' ' && (b < 0x09 || b > 0x0d);
}

// Whether some assistant's tool uses stay unanswered until a later conversation entry closes
// the exchange: the detection half of core::repair_all_dangling_tool_uses.
template <class Kind, class Ids, class Closes>
bool dangling(std::size_t count, Kind kind, Ids ids, Closes closes) {
  std::vector<std::string> pending;
  std::vector<std::string> answered;
  auto unanswered = [&] {
    return std::any_of(pending.begin(), pending.end(), [&](const std::string& id) {
      return std::find(answered.begin(), answered.end(), id) == answered.end();
    });
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t k = kind(i);
    if (k == kAssistant) {
      if (unanswered()) return true;
      pending = ids(i);
      answered.clear();
    } else if (k == kToolResult) {
      if (!pending.empty())
        for (std::string& id : ids(i)) answered.push_back(std::move(id));
    } else if (closes(i)) {
      if (unanswered()) return true;
      pending.clear();
      answered.clear();
    }
  }
  return unanswered();
}

std::vector<std::string> message_tool_ids(const core::Message& m) {
  std::vector<std::string> ids;
  if (const auto* a = std::get_if<core::Message::Assistant>(&m.value)) {
    for (const auto& block : a->blocks)
      if (const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value)) ids.push_back(use->id);
  } else if (const auto* r = std::get_if<core::Message::ToolResult>(&m.value)) {
    for (const auto& result : r->results) ids.push_back(result.tool_use_id);
  }
  return ids;
}

bool closes_exchange(const core::Message& m) {
  const auto visibility = core::history_visibility(m);
  return visibility != core::HistoryVisibility::Hidden && visibility != core::HistoryVisibility::Reminder;
}

std::uint64_t json_size(const core::Message& m) {
  std::string scratch;
  rl::append_json(scratch, m);
  return scratch.size();
}

}  // namespace

std::string_view reader_text(std::string_view raw, std::string& scratch) {
  if (!base::is_valid_utf8(raw)) {
    scratch = base::utf8_lossy(raw);
    raw = scratch;
  }
  if (!raw.empty() && visible_ascii(raw.front()) && visible_ascii(raw.back())) return raw;
  return base::trim_unicode_whitespace(raw);
}

std::expected<core::Message, std::string> decode_entry(const LogIndex& index, std::size_t i) {
  const LogEntrySummary& e = index.entries[i];
  std::string raw(e.length, '\0');
  for (std::size_t done = 0; done < raw.size();) {
    const ssize_t n = ::pread(index.file.get(), raw.data() + done, raw.size() - done,
                              static_cast<off_t>(e.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return std::unexpected(base::FileError{"read", index.path, n < 0 ? errno : EIO}.display());
    done += static_cast<std::size_t>(n);
  }
  std::string scratch;
  auto record = session_history::from_line(reader_text(raw, scratch));
  if (!record) return std::unexpected(fmt::format("history corrupt at line {}", e.line));
  return std::move(record->message);
}

// A snapshot counts itself in `readers` while it lives. The count is raised under the list's
// lock and lowered with release order, so a log that reads 0 (acquire) after it, under the
// same lock, is the only one left reading its messages.
struct SharedMessages {
  std::vector<core::Message> messages;
  std::atomic<std::size_t> readers{0};
};

namespace {

std::shared_ptr<SharedMessages> storage_of(std::vector<core::Message> messages) {
  auto storage = std::make_shared<SharedMessages>();
  storage->messages = std::move(messages);
  return storage;
}

bool shared(const std::shared_ptr<SharedMessages>& storage) {
  return storage && storage->readers.load(std::memory_order_acquire) != 0;
}

}  // namespace

HistoryLogSnapshot::HistoryLogSnapshot(HistoryLogSnapshot&& other) noexcept
    : storage_(std::move(other.storage_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

HistoryLogSnapshot& HistoryLogSnapshot::operator=(HistoryLogSnapshot&& other) noexcept {
  if (this != &other) {
    release();
    storage_ = std::move(other.storage_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

HistoryLogSnapshot::~HistoryLogSnapshot() { release(); }

void HistoryLogSnapshot::release() noexcept {
  if (storage_) storage_->readers.fetch_sub(1, std::memory_order_release);
  storage_.reset();
  data_ = nullptr;
  size_ = 0;
}

HistoryLog::HistoryLog() = default;
HistoryLog::HistoryLog(std::vector<core::Message> messages) : storage_(storage_of(std::move(messages))) {}
HistoryLog::HistoryLog(std::initializer_list<core::Message> messages)
    : storage_(storage_of(std::vector<core::Message>(messages))) {}
HistoryLog::HistoryLog(std::shared_ptr<const LogIndex> index, std::vector<core::Message> kept)
    : index_(std::move(index)), kept_count_(kept.size()) {
  storage_ = storage_of(std::move(kept));
  if (index_ && index_->entries.empty()) index_.reset();
}
HistoryLog::HistoryLog(const HistoryLog& other) : storage_(storage_of(other.messages())) {}
HistoryLog::HistoryLog(HistoryLog&& other) noexcept
    : index_(std::move(other.index_)), storage_(std::move(other.storage_)), kept_count_(other.kept_count_) {
  other.kept_count_ = 0;
}
HistoryLog& HistoryLog::operator=(const HistoryLog& other) {
  if (this != &other) *this = HistoryLog(other);
  return *this;
}
HistoryLog& HistoryLog::operator=(HistoryLog&& other) noexcept {
  index_ = std::move(other.index_);
  storage_ = std::move(other.storage_);
  kept_count_ = std::exchange(other.kept_count_, 0);
  return *this;
}
HistoryLog& HistoryLog::operator=(std::vector<core::Message> messages) {
  index_.reset();
  kept_count_ = 0;
  // New storage: a snapshot of the old one keeps reading what it took.
  storage_ = storage_of(std::move(messages));
  return *this;
}
HistoryLog::~HistoryLog() = default;

const std::vector<core::Message>& HistoryLog::stored() const {
  static const std::vector<core::Message> kNone;
  return storage_ ? storage_->messages : kNone;
}

std::vector<core::Message>& HistoryLog::owned() const {
  if (!storage_) storage_ = std::make_shared<SharedMessages>();
  else if (shared(storage_)) storage_ = storage_of(storage_->messages);
  return storage_->messages;
}

void HistoryLog::make_room(std::size_t extra) {
  if (!shared(storage_)) return;
  const std::vector<core::Message>& now = storage_->messages;
  if (now.capacity() - now.size() >= extra) return;
  // Growing would move the messages a snapshot reads: copy them into storage of our own.
  std::vector<core::Message> grown;
  grown.reserve(std::max(now.size() + extra, 2 * now.capacity()));
  grown.insert(grown.end(), now.begin(), now.end());
  storage_ = storage_of(std::move(grown));
}

namespace {

// Spare capacity for the appends of a snapshot's lifetime, made while no snapshot lives.
void keep_headroom(const std::shared_ptr<SharedMessages>& storage) {
  if (!storage || shared(storage)) return;
  std::vector<core::Message>& now = storage->messages;
  // An eighth of the list to spare: appends while a snapshot lives then go in place, and the
  // growth (doubling, as the vector would, moving every message) happens while none does.
  const std::size_t spare = now.size() / 8 + 16;
  if (now.capacity() - now.size() < spare) now.reserve(2 * now.size() + 2 * spare);
}

}  // namespace

std::size_t HistoryLog::loaded_count() const { return index_ ? index_->entries.size() : 0; }

std::size_t HistoryLog::size() const {
  return index_ ? loaded_count() + (stored().size() - kept_count_) : stored().size();
}

std::expected<std::reference_wrapper<const std::vector<core::Message>>, HistoryError> HistoryLog::try_messages() const {
  if (index_) {
    if (auto decoded = decode_all(); !decoded) return std::unexpected(HistoryError::blocking(std::move(decoded.error())));
  }
  return std::cref(stored());
}

const std::vector<core::Message>& HistoryLog::messages() const {
  if (index_) {
    if (auto decoded = decode_all(); !decoded) throw std::runtime_error(decoded.error());
  }
  return stored();
}

std::vector<core::Message>& HistoryLog::messages() {
  std::as_const(*this).messages();
  return owned();
}

HistoryLogSnapshot HistoryLog::snapshot() const {
  HistoryLogSnapshot snapshot;
  const std::vector<core::Message>& all = messages();
  if (all.empty()) return snapshot;
  keep_headroom(storage_);
  storage_->readers.fetch_add(1, std::memory_order_relaxed);
  snapshot.storage_ = storage_;
  snapshot.data_ = all.data();
  snapshot.size_ = all.size();
  return snapshot;
}

const std::vector<core::Message>& HistoryLog::decoded_messages() const { return stored(); }

std::expected<void, std::string> HistoryLog::decode_all() const {
  const auto started = std::chrono::steady_clock::now();
  const LogIndex& index = *index_;
  const std::size_t loaded = index.entries.size();
  std::vector<core::Message>& held = owned();
  std::vector<core::Message> all(loaded + (held.size() - kept_count_));
  std::vector<std::string> failures;
  // Parsing dominates, so the lines are spread over a few threads as the load does.
  const std::size_t threads = loaded < 4096 ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
  std::vector<std::string> failure(threads);
  std::vector<std::size_t> failed_at(threads, loaded);
  // Which kept messages a worker moved into `all`: a worker stops at its failure, so on a failure
  // only these go back (the others never left `held`).
  std::vector<char> moved(loaded, 0);
  auto work = [&](std::size_t t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const LogEntrySummary& e = index.entries[i];
      if (e.kept >= 0) {
        all[i] = std::move(held[static_cast<std::size_t>(e.kept)]);
        moved[i] = 1;
        continue;
      }
      auto decoded = decode_entry(index, i);
      if (!decoded) {
        failure[t] = std::move(decoded.error());
        failed_at[t] = i;
        return;
      }
      all[i] = std::move(*decoded);
    }
  };
  if (threads == 1) {
    work(0, 0, loaded);
  } else {
    std::vector<std::jthread> workers;
    const std::size_t per = (loaded + threads - 1) / threads;
    for (std::size_t t = 0; t * per < loaded; ++t)
      workers.emplace_back(work, t, t * per, std::min(loaded, (t + 1) * per));
  }
  for (std::size_t t = 0; t < threads; ++t) {
    if (failed_at[t] == loaded) continue;
    // The kept messages go back, so the log stays as it was.
    for (std::size_t i = 0; i < loaded; ++i)
      if (moved[i]) held[static_cast<std::size_t>(index.entries[i].kept)] = std::move(all[i]);
    std::string text = fmt::format("{}{}: {}", kCorruptV1HistoryText, index.path.string(), failure[t]);
    OW_LOG_ERROR(kHistoryLogTarget, "a history record no longer reads from the log", {"path", index.path.string()},
                 {"err", text});
    return std::unexpected(std::move(text));
  }
  std::move(held.begin() + static_cast<std::ptrdiff_t>(kept_count_), held.end(),
            all.begin() + static_cast<std::ptrdiff_t>(loaded));
  storage_ = storage_of(std::move(all));
  kept_count_ = 0;
  OW_LOG_DEBUG(kHistoryLogTarget, "decoded the loaded history in full", {"path", index.path.string()},
               {"messages", static_cast<std::uint64_t>(stored().size())},
               {"elapsed_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started).count())});
  index_.reset();
  return {};
}

std::size_t HistoryLog::kind_at(std::size_t i) const {
  const std::vector<core::Message>& messages_ = stored();
  if (!index_) return messages_[i].value.index();
  if (i < loaded_count()) return index_->entries[i].kind;
  return messages_[kept_count_ + (i - loaded_count())].value.index();
}

std::size_t HistoryLog::first_loaded_after(std::uint64_t offset) const {
  if (!index_) return 0;
  const auto& entries = index_->entries;
  const auto at = std::upper_bound(entries.begin(), entries.end(), offset,
                                   [](std::uint64_t o, const LogEntrySummary& e) { return o < e.offset; });
  return static_cast<std::size_t>(at - entries.begin());
}

std::uint64_t HistoryLog::json_bytes_from(std::size_t first) const {
  const std::vector<core::Message>& messages_ = stored();
  std::uint64_t bytes = 0;
  if (!index_) {
    for (std::size_t i = first; i < messages_.size(); ++i) bytes += json_size(messages_[i]);
    return bytes;
  }
  for (std::size_t i = first; i < loaded_count(); ++i) bytes += index_->entries[i].message_bytes;
  for (std::size_t i = std::max(first, loaded_count()); i < size(); ++i)
    bytes += json_size(messages_[kept_count_ + (i - loaded_count())]);
  return bytes;
}

bool HistoryLog::has_dangling_tool_uses() const {
  const std::vector<core::Message>& messages_ = stored();
  if (!index_) {
    return dangling(
        messages_.size(), [&](std::size_t i) { return messages_[i].value.index(); },
        [&](std::size_t i) { return message_tool_ids(messages_[i]); },
        [&](std::size_t i) { return closes_exchange(messages_[i]); });
  }
  const std::size_t loaded = loaded_count();
  auto added = [&](std::size_t i) -> const core::Message& { return messages_[kept_count_ + (i - loaded)]; };
  return dangling(
      size(), [&](std::size_t i) { return kind_at(i); },
      [&](std::size_t i) {
        if (i >= loaded) return message_tool_ids(added(i));
        const LogEntrySummary& e = index_->entries[i];
        return std::vector<std::string>(index_->tool_ids.begin() + e.first_id,
                                        index_->tool_ids.begin() + e.first_id + e.id_count);
      },
      [&](std::size_t i) {
        if (i >= loaded) return closes_exchange(added(i));
        return (index_->entries[i].flags & LogEntrySummary::kHiddenOrReminder) == 0;
      });
}

bool operator==(const HistoryLog& a, const HistoryLog& b) { return a.messages() == b.messages(); }

bool operator==(const HistoryLog& a, const std::vector<core::Message>& b) { return a.messages() == b; }

std::vector<core::Message>::const_reverse_iterator HistoryLog::rbegin() const { return messages().rbegin(); }

std::vector<core::Message>::const_reverse_iterator HistoryLog::rend() const { return messages().rend(); }

void HistoryLog::push_back(core::Message message) {
  make_room(1);
  keep_headroom(storage_);
  if (!storage_) storage_ = std::make_shared<SharedMessages>();
  // Constructs past every message a snapshot reads, within the capacity make_room left.
  storage_->messages.push_back(std::move(message));
}

void HistoryLog::append(std::vector<core::Message> messages) {
  make_room(messages.size());
  keep_headroom(storage_);
  if (!storage_) storage_ = std::make_shared<SharedMessages>();
  storage_->messages.insert(storage_->messages.end(), std::make_move_iterator(messages.begin()),
                            std::make_move_iterator(messages.end()));
}

void HistoryLog::truncate(std::size_t count) {
  if (count >= size()) return;
  if (index_ && count >= loaded_count()) {
    owned().resize(kept_count_ + (count - loaded_count()));
    return;
  }
  const std::vector<core::Message>& all = std::as_const(*this).messages();
  if (shared(storage_)) {
    // A snapshot may read the dropped messages: keep the prefix in storage of our own.
    storage_ = storage_of(std::vector<core::Message>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count)));
    return;
  }
  storage_->messages.resize(count);
}

}  // namespace ow::daemon::history
