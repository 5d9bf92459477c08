// The turn entry and lifecycle's part of a turn runner: admission, confirmation, outcome intent.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <variant>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ids/uuid_ids.hpp"
#include "core/tool/agent_compaction.hpp"
#include "daemon/agent_loop/types.hpp"
#include "rt/clock.hpp"
#include "rt/locked.hpp"
#include "rt/task.hpp"
#include "telemetry/span.hpp"

namespace ow::daemon::tools {
struct ProgressLedger;
}

namespace ow::daemon::turn_runner {

struct TurnRunner;

// The invoke_agent span of a turn: its fields in order, each empty until recorded.
struct TurnSpanRecord {
  using Value = std::variant<std::string, std::uint64_t, bool>;
  std::string name;
  std::vector<std::pair<std::string, std::optional<Value>>> fields;
  // What the trace needs: the ids, the parent (none for a root) and the wall-clock times; an
  // end left 0 is the moment the span is exported.
  telemetry::TraceId trace_id{};
  telemetry::SpanId span_id{};
  std::optional<telemetry::SpanId> parent_span_id;
  std::uint64_t start_unix_nanos = 0;
  std::uint64_t end_unix_nanos = 0;

  void record(std::string_view field, Value value);
  const std::optional<Value>* find(std::string_view field) const;
};

// Where closed spans go; a runner without one drops them.
class TurnSpanExporter {
 public:
  virtual ~TurnSpanExporter() = default;
  virtual void export_span(TurnSpanRecord span) = 0;
};

// Gives `span` fresh ids and its start time under `parent` (none: a new trace).
void start_span(TurnSpanRecord& span, const std::optional<telemetry::SpanParent>& parent);
// The exporter that sends to the process's tracer provider, or none when trace export is off.
std::shared_ptr<TurnSpanExporter> process_span_exporter();
// The exported form: `otel.name`, `otel.kind` and `otel.status_code` name the span, its kind and
// status; every other recorded field is an attribute.
telemetry::SpanData to_span_data(TurnSpanRecord span);

// What the compact_context tool and the turn loop share across a turn: the request waiting for
// the loop's next safe point and the prompt's compaction slot, and, for a sub-agent's own
// compactions, the compaction holding its claim, the end of its suppression window and the
// progress ledger its compaction re-attaches. The slot is the runner's threshold latch: a
// threshold, capacity-recovery or agent-requested compaction of this prompt claims it.
struct AgentCompactionTurnState {
  std::optional<core::PendingAgentCompaction> pending;
  std::shared_ptr<std::atomic<bool>> slot_claimed;   // set by the entry state's constructor
  std::optional<core::CompactionId> active_compaction;
  std::optional<rt::Instant> suppressed_until;
  std::shared_ptr<rt::Locked<tools::ProgressLedger>> progress_ledger;   // none: nothing to re-attach

  void set_progress_ledger(std::shared_ptr<rt::Locked<tools::ProgressLedger>> ledger) {
    progress_ledger = std::move(ledger);
  }
  std::shared_ptr<rt::Locked<tools::ProgressLedger>> progress_ledger_handle() const { return progress_ledger; }
  std::optional<core::PendingAgentCompaction> take_pending() { return std::exchange(pending, std::nullopt); }
  // The agent may ask for another compaction in this prompt.
  void rearm() {
    if (slot_claimed) slot_claimed->store(false);
  }
  // A new prompt scope: the pending request goes and the slot is free again; the claim, the
  // window and the ledger belong to the sub-agent and stay. Returns whether a request was pending.
  bool clear_request() {
    rearm();
    return take_pending().has_value();
  }
};

// The constructor (runner_entry.cpp) makes the shared records: as default member initialisers,
// their make_shared would be instantiated in every file that includes this.
struct TurnEntryState {
  TurnEntryState();

  // The turn's open span, or none before it starts, after it ends or without trace export.
  std::optional<telemetry::SpanParent> open_turn_span() const;

  std::shared_ptr<rt::Clock> clock;   // outcome decision times and the cooldown wait
  std::shared_ptr<rt::Locked<std::optional<core::PromptId>>> terminal_confirmation;
  std::shared_ptr<rt::Locked<AgentCompactionTurnState>> agent_compaction;
  std::shared_ptr<TurnSpanExporter> span_exporter;         // none: spans are dropped
  // The open invoke_agent span, which the turn's chat and execute_tool spans hang under.
  std::shared_ptr<rt::Locked<std::optional<telemetry::SpanParent>>> turn_span;
  // Set while this prompt's compaction slot is claimed (false at first): the threshold path and
  // the compaction tool share it through `agent_compaction`.
  std::shared_ptr<std::atomic<bool>> threshold_latch;
};

}  // namespace ow::daemon::turn_runner
