#include "daemon/compaction/native/source.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/record/api.hpp"
#include "base/try.hpp"
#include "core/content/native_compaction.hpp"

namespace ow::daemon::compaction::native {
namespace {

using M = core::Message;
using Kind = NativeSourceError::Kind;
using Emitted = std::map<std::uint64_t, const core::Message*>;

NativeSourceError at(Kind kind, std::uint64_t ordinal) { return NativeSourceError{kind, ordinal}; }

struct Carrier {
  std::uint64_t boundary_ordinal = 0;
  const rl::Json* payload = nullptr;
};

// One boundary being expanded: its span is walked ordinal by ordinal into `local`.
struct Frame {
  std::uint64_t ordinal = 0;
  const core::NativeCompactionBoundaryV1* boundary = nullptr;
  std::uint64_t next = 0;
  bool done = false;
  std::optional<std::uint64_t> clear_before;
  Emitted local;
};

class Reconstruction {
 public:
  explicit Reconstruction(std::span<const history::DurableHistoryEntry> records) : records_(records) {}

  std::expected<LogicalSource, NativeSourceError> run() {
    index_.reserve(records_.size());
    for (const auto& record : records_) index_[record.ordinal] = &record;
    for (const auto& record : records_) {
      if (record.message && std::holds_alternative<M::ContextCleared>(record.message->value))
        clears_.push_back(record.ordinal);
    }
    std::sort(clears_.begin(), clears_.end());
    LogicalSource out;
    if (!clears_.empty()) out.clear_barrier_ordinal = clears_.back();
    for (const auto& record : records_) {
      if (!record.message) continue;
      const auto* b = std::get_if<M::NativeCompactionBoundaryV1>(&record.message->value);
      if (b == nullptr) continue;
      if (!b->boundary.validate()) return std::unexpected(at(Kind::boundary_invalid, record.ordinal));
      for (const auto& entry : b->boundary.carriers.entries) carriers_.push_back(Carrier{record.ordinal, &entry.payload});
    }
    const std::uint64_t bound = out.clear_barrier_ordinal
                                    ? (*out.clear_barrier_ordinal == std::numeric_limits<std::uint64_t>::max()
                                           ? *out.clear_barrier_ordinal
                                           : *out.clear_barrier_ordinal + 1)
                                    : 0;
    Emitted emitted;
    for (const auto& record : records_) {
      if (out.clear_barrier_ordinal && record.ordinal < bound) continue;
      if (out.clear_barrier_ordinal && record.ordinal == *out.clear_barrier_ordinal) continue;
      auto expanded = expand(record.ordinal, emitted);
      if (!expanded) {
        expanding_.clear();
        return std::unexpected(expanded.error());
      }
    }
    out.messages.reserve(emitted.size());
    for (const auto& [ordinal, message] : emitted) out.messages.emplace_back(ordinal, *message);
    return out;
  }

 private:
  std::expected<const core::Message*, NativeSourceError> lookup(std::uint64_t o) const {
    const auto found = index_.find(o);
    if (found == index_.end()) return std::unexpected(at(Kind::missing_durable_ordinal, o));
    if (!found->second->message) return std::unexpected(at(Kind::unknown_durable_value, o));
    return &*found->second->message;
  }

  std::optional<std::uint64_t> clear_before(std::uint64_t o) const {
    auto it = std::lower_bound(clears_.begin(), clears_.end(), o);
    if (it == clears_.begin()) return std::nullopt;
    return *std::prev(it);
  }

  static std::expected<void, NativeSourceError> insert(Emitted& target, std::uint64_t o, const core::Message* message) {
    auto [it, inserted] = target.emplace(o, message);
    if (!inserted && it->second != message && !(*it->second == *message))
      return std::unexpected(NativeSourceError{Kind::message_serialization});
    return {};
  }

  // An ordinary entry: dropped when an earlier boundary already carries it.
  std::expected<void, NativeSourceError> ordinary(std::uint64_t o, const core::Message* message, Emitted& target) const {
    const bool carried_before = std::any_of(carriers_.begin(), carriers_.end(),
                                            [&](const Carrier& c) { return c.boundary_ordinal < o; });
    if (carried_before) {
      rl::Json value;
      try {
        value = rl::to_value(*message);
      } catch (const rl::WriteError&) {
        return std::unexpected(NativeSourceError{Kind::message_serialization});
      }
      for (const Carrier& c : carriers_) {
        if (c.boundary_ordinal < o && *c.payload == value) return {};
      }
    }
    return insert(target, o, message);
  }

  std::expected<Frame, NativeSourceError> open(std::uint64_t o, const core::NativeCompactionBoundaryV1& boundary) {
    if (expanding_.contains(o)) return std::unexpected(at(Kind::expansion_cycle, o));
    if (!boundary.validate()) return std::unexpected(at(Kind::boundary_invalid, o));
    const core::NativeSourceSpanV1& span = boundary.source;
    if (span.end_ordinal >= o) return std::unexpected(at(Kind::crosses_own_record, o));
    Frame frame;
    frame.ordinal = o;
    frame.boundary = &boundary;
    frame.clear_before = clear_before(o);
    const std::uint64_t comparison = frame.clear_before.value_or(0);
    if (span.clear_barrier_ordinal != comparison) return std::unexpected(at(Kind::stale_clear_barrier, o));
    const bool empty = span.start_ordinal == span.end_ordinal && span.end_ordinal == comparison &&
                       !index_.contains(span.start_ordinal);
    // A start beyond the end visits nothing (the span's own check refuses it first).
    frame.done = empty || span.start_ordinal > span.end_ordinal;
    frame.next = span.start_ordinal;
    expanding_.insert(o);
    return frame;
  }

  std::expected<void, NativeSourceError> close(Frame& frame) const {
    std::string text = "[";
    bool first = true;
    for (const auto& [ordinal, message] : frame.local) {
      if (!first) text += ',';
      first = false;
      auto one = rl::try_to_json(*message);
      if (!one) return std::unexpected(NativeSourceError{Kind::message_serialization});
      text += *one;
    }
    text += ']';
    if (core::digest_json_text(text) != frame.boundary->source.digest)
      return std::unexpected(at(Kind::digest_mismatch, frame.ordinal));
    return {};
  }

  // Nested boundaries are expanded with an explicit stack: crafted deep nesting costs heap,
  // never the thread's stack.
  std::expected<void, NativeSourceError> expand(std::uint64_t o, Emitted& target) {
    auto message = OW_TRY(lookup(o));
    const auto* boundary = std::get_if<M::NativeCompactionBoundaryV1>(&message->value);
    if (boundary == nullptr) return ordinary(o, message, target);
    auto opened = OW_TRY(open(o, boundary->boundary));
    std::vector<Frame> stack;
    stack.push_back(std::move(opened));
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (!top.done) {
        const std::uint64_t i = top.next;
        if (i == top.boundary->source.end_ordinal) {
          top.done = true;
        } else {
          ++top.next;
        }
        if (top.clear_before && i == *top.clear_before) return std::unexpected(at(Kind::invalid_source_span, top.ordinal));
        auto inner = OW_TRY(lookup(i));
        if (const auto* nested = std::get_if<M::NativeCompactionBoundaryV1>(&inner->value)) {
          auto frame = OW_TRY(open(i, nested->boundary));
          stack.push_back(std::move(frame));   // `top` is not used past this point
          continue;
        }
        if (auto done = ordinary(i, inner, top.local); !done) return done;
        continue;
      }
      if (auto closed = close(top); !closed) return closed;
      Frame finished = std::move(top);
      stack.pop_back();
      expanding_.erase(finished.ordinal);
      Emitted& parent = stack.empty() ? target : stack.back().local;
      for (const auto& [ordinal, m] : finished.local) {
        if (auto inserted = insert(parent, ordinal, m); !inserted) return inserted;
      }
    }
    return {};
  }

  std::span<const history::DurableHistoryEntry> records_;
  std::unordered_map<std::uint64_t, const history::DurableHistoryEntry*> index_;
  std::vector<std::uint64_t> clears_;
  std::vector<Carrier> carriers_;
  std::unordered_set<std::uint64_t> expanding_;
};

}  // namespace

std::string NativeSourceError::display() const {
  const std::string n = std::to_string(ordinal);
  switch (kind) {
    case Kind::missing_durable_ordinal: return "native source references missing durable ordinal " + n;
    case Kind::unknown_durable_value: return "native source references an unknown durable value at ordinal " + n;
    case Kind::boundary_invalid: return "native source boundary at ordinal " + n + " failed validation";
    case Kind::invalid_source_span: return "native source boundary at ordinal " + n + " has an invalid source span";
    case Kind::stale_clear_barrier: return "native source boundary at ordinal " + n + " has a stale clear barrier";
    case Kind::crosses_own_record: return "native source boundary at ordinal " + n + " crosses its own durable record";
    case Kind::expansion_cycle: return "native source expansion contains a cycle at ordinal " + n;
    case Kind::digest_mismatch: return "native source digest mismatch at boundary ordinal " + n;
    case Kind::carrier_not_message:
      return "native carrier manifest entry " + (compaction_id ? compaction_id->to_string() : std::string()) + ":" +
             std::to_string(entry_ordinal) + " is not a Message";
    case Kind::message_serialization: return "native source message serialization failed";
  }
  return "native source message serialization failed";
}

std::expected<LogicalSource, NativeSourceError> reconstruct_logical_source(
    std::span<const history::DurableHistoryEntry> records) {
  Reconstruction reconstruction(records);
  return reconstruction.run();
}

}  // namespace ow::daemon::compaction::native
