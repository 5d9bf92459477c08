// The catalogue of hook events: each built-in event's name, the JSON Schemas of what its hooks
// receive and answer, and how it behaves (awaited or not, inside a user turn or not, what an
// entry's matcher is tested against).
#pragma once

#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ow::daemon::hooks {

enum class MatcherSubjectKind { event_name, tool_name, subagent_type };

struct EventSpec {
  std::string name;
  // Root JSON Schema documents (draft 2020-12): titled "Input", and "Output" or
  // "SideEffectOutput".
  boost::json::value input_schema;
  boost::json::value output_schema;
  // Awaited, with a decision output of its own; the fire-and-forget events answer with the
  // shared side-effect output.
  bool blocking = false;
  // The input carries the prompt_id of the user turn it fires in.
  bool prompt_scoped = false;
  MatcherSubjectKind matcher_subject_kind = MatcherSubjectKind::event_name;
};

// The registry of hook events by name, in name order. Immutable once built, so copies share one
// table: every run asks for it in several places, and generating the schemas cost about 6
// million instructions each time.
class EventRegistry {
 public:
  EventRegistry();   // no events
  // The built-in events, their schemas generated on the first call; `builtin` is the name
  // callers use.
  static EventRegistry with_builtins();
  static EventRegistry builtin() { return with_builtins(); }

  const std::vector<std::string>& builtin_event_names() const { return table_->names; }
  bool contains(std::string_view name) const;
  const EventSpec* get(std::string_view name) const;
  // (name, spec) pairs in registry order.
  const std::vector<std::pair<std::string, EventSpec>>& iter() const { return table_->specs; }

 private:
  struct Table {
    std::vector<std::string> names;
    std::vector<std::pair<std::string, EventSpec>> specs;
  };
  explicit EventRegistry(std::shared_ptr<const Table> table) : table_(std::move(table)) {}
  std::shared_ptr<const Table> table_;
};

}  // namespace ow::daemon::hooks
