// HistoryLog: a session's in-memory history. A log loaded from disk keeps each record as the
// place of its line in the file plus a small summary, and holds decoded only the messages a
// resume reads (state entries, switches, boundaries, the reminders after the last boundary,
// the last record); every other message is decoded from its line, with the strict reader,
// the first time the whole list is asked for. Messages added afterwards are held decoded.
//
// The whole list is decoded where it is asked for by name: try_messages() answers a line that no
// longer reads as an error, messages() (and copying the log, an explicit conversion to a const
// std::vector<core::Message>&, the vector surface) decodes everything first and then behaves as
// that vector. The file keeps
// being read through the descriptor opened by the load, so a later rename over the log does
// not change what the loaded records say.
//
// The messages sit in storage the log shares with its snapshots, so that a reader can take
// the whole list under the session's lock without copying a message. While a snapshot is
// alive the messages it covers are never changed, moved or destroyed: the log only constructs
// past them (an append within the storage's capacity) and otherwise moves to storage of its
// own, copying what it keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <type_traits>
#include <variant>
#include <string>
#include <vector>

#include "core/message/message.hpp"

namespace ow::daemon::history {

struct HistoryError;

// What the load learnt of one record without keeping its message.
struct LogEntrySummary {
  std::uint64_t offset = 0;    // of the trimmed line in the file
  std::uint32_t length = 0;    // of the trimmed line
  std::uint32_t message_bytes = 0;   // of the message's compact JSON (about; for estimates)
  std::uint64_t line = 0;      // 1-based
  std::uint8_t kind = 0;       // the index of the message's alternative in core::Message::value
  std::uint8_t flags = 0;      // kHiddenOrReminder
  std::int32_t kept = -1;      // position among the kept messages, -1 when not kept
  std::uint32_t first_id = 0;  // tool ids of an assistant's uses or a result message's answers:
  std::uint32_t id_count = 0;  // ids[first_id, first_id + id_count) of the index
  static constexpr std::uint8_t kHiddenOrReminder = 2;
};

// The index of a kind in core::Message::value, as kind_at returns it.
template <class Kind, class Variant = decltype(core::Message::value)>
struct MessageKindIndex;
template <class Kind, class... Kinds>
struct MessageKindIndex<Kind, std::variant<Kinds...>> {
  static constexpr std::size_t value = [] {
    std::size_t i = 0;
    ((std::is_same_v<Kind, Kinds> ? false : (++i, true)) && ...);
    return i;
  }();
};
template <class Kind>
inline constexpr std::size_t kMessageKind = MessageKindIndex<Kind>::value;

// The summaries of a loaded log and where its lines are; shared by copies, never changed.
struct LogIndex;
// The storage of a log's messages, shared with its snapshots.
struct SharedMessages;

// The messages of a log as they were when the snapshot was taken, however the log changes
// afterwards. Taking one copies no message; take it under the list's lock and read it after
// the lock is released. Move-only.
class HistoryLogSnapshot {
 public:
  HistoryLogSnapshot() = default;
  HistoryLogSnapshot(HistoryLogSnapshot&& other) noexcept;
  HistoryLogSnapshot& operator=(HistoryLogSnapshot&& other) noexcept;
  HistoryLogSnapshot(const HistoryLogSnapshot&) = delete;
  HistoryLogSnapshot& operator=(const HistoryLogSnapshot&) = delete;
  ~HistoryLogSnapshot();

  std::span<const core::Message> messages() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

 private:
  friend class HistoryLog;
  void release() noexcept;

  std::shared_ptr<SharedMessages> storage_;
  const core::Message* data_ = nullptr;
  std::size_t size_ = 0;
};

class HistoryLog {
 public:
  HistoryLog();
  HistoryLog(std::vector<core::Message> messages);   // NOLINT: used where a vector was
  HistoryLog(std::initializer_list<core::Message> messages);
  // `kept` holds, in order, the messages of the entries whose `kept` is set.
  HistoryLog(std::shared_ptr<const LogIndex> index, std::vector<core::Message> kept);
  HistoryLog(const HistoryLog& other);   // decodes the other log first; shares nothing with it
  HistoryLog(HistoryLog&& other) noexcept;
  HistoryLog& operator=(const HistoryLog& other);
  HistoryLog& operator=(HistoryLog&& other) noexcept;
  HistoryLog& operator=(std::vector<core::Message> messages);
  ~HistoryLog();

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Whether some loaded messages are not decoded yet.
  bool lazy() const { return index_ != nullptr; }

  // Every message, decoded. A line the load accepted that no longer reads (the file changed
  // underneath) is logged and answered as the error "v1 history is corrupt at {path}: {strict
  // reader's text}"; the log stays as it was. Never throws.
  std::expected<std::reference_wrapper<const std::vector<core::Message>>, HistoryError> try_messages() const;
  // The same where a failure is a broken invariant: the error is thrown as std::runtime_error
  // with its text. The mutable form first moves to storage of the log's own when a snapshot
  // shares it (copying every message), so changes go through push_back, truncate or assignment.
  const std::vector<core::Message>& messages() const;
  std::vector<core::Message>& messages();
  // Only the const conversion, and only by name (static_cast or a direct initialisation): the
  // decode it runs can fail, and a reader taking the list as a const vector never costs a copy.
  explicit operator const std::vector<core::Message>&() const { return messages(); }

  // Every message, decoded first, without copying one.
  HistoryLogSnapshot snapshot() const;

  // The decoded messages in order: all of them once decoded, otherwise the kept ones and the
  // added ones. Enough for every question a resume asks of its state entries, switches,
  // boundaries, reminders of the provider-bound part and the last message.
  const std::vector<core::Message>& decoded_messages() const;

  // Without decoding anything.
  std::size_t kind_at(std::size_t i) const;
  // While lazy: the position of the first loaded record whose line starts after byte `offset`
  // of the file it was loaded from (the count of loaded records when none does); 0 otherwise.
  std::size_t first_loaded_after(std::uint64_t offset) const;
  // The sum of the messages' JSON sizes from `first` to the end (about, for loaded records).
  std::uint64_t json_bytes_from(std::size_t first) const;
  // Whether some assistant's tool uses stay unanswered (what repair_all_dangling_tool_uses
  // would repair).
  bool has_dangling_tool_uses() const;

  void push_back(core::Message message);
  void append(std::vector<core::Message> messages);
  // Drops the messages from `count` on.
  void truncate(std::size_t count);

  friend bool operator==(const HistoryLog& a, const HistoryLog& b);
  friend bool operator==(const HistoryLog& a, const std::vector<core::Message>& b);

  // The vector surface, decoding first.
  auto begin() const { return messages().begin(); }
  auto end() const { return messages().end(); }
  std::vector<core::Message>::const_reverse_iterator rbegin() const;
  std::vector<core::Message>::const_reverse_iterator rend() const;
  const core::Message& operator[](std::size_t i) const { return messages()[i]; }
  const core::Message& front() const { return messages().front(); }
  const core::Message& back() const { return messages().back(); }

 private:
  // The text of the first line that no longer reads, the log unchanged, on failure.
  std::expected<void, std::string> decode_all() const;
  std::size_t loaded_count() const;
  // The stored messages, read only.
  const std::vector<core::Message>& stored() const;
  // The stored messages to change at will: storage of the log's own, copied when shared.
  std::vector<core::Message>& owned() const;
  // Room for `extra` more messages without moving a message a snapshot reads.
  void make_room(std::size_t extra);

  mutable std::shared_ptr<const LogIndex> index_;   // set while lazy
  // Lazy: the kept messages, then the added ones. Otherwise every message. Null when empty.
  mutable std::shared_ptr<SharedMessages> storage_;
  mutable std::size_t kept_count_ = 0;   // lazy: how many stored messages are kept loaded ones
};

}  // namespace ow::daemon::history
