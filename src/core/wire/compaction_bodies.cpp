#include "core/wire/compaction_bodies.hpp"

#include "core/wire/open_text.hpp"

namespace ow::core {

namespace {
constexpr std::string_view kMethods[] = {"native", "text"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::optional<std::string> CompactRequest::effective_guidance() const {
  if (!guidance) return std::nullopt;
  std::string_view g = *guidance;
  while (!g.empty() && is_space(g.front())) g.remove_prefix(1);
  while (!g.empty() && is_space(g.back())) g.remove_suffix(1);
  if (g.empty()) return std::nullopt;
  return std::string(g);
}

CompactionMethod from_wire(CompactionMethodWire w) {
  return wire_text::open_from<CompactionMethodKnown>(std::move(w.text), kMethods);
}
CompactionMethodWire to_wire(const CompactionMethod& m) { return {std::string(wire_text::open_str(m, kMethods))}; }

}  // namespace ow::core
