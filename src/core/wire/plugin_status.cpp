#include "core/wire/plugin_status.hpp"

#include "core/wire/open_text.hpp"

namespace ow::core {

namespace {
constexpr std::string_view kStates[] = {"ready", "invalidated"};
}  // namespace

PluginRuntimeStateV1 from_wire(PluginRuntimeStateWireV1 w) {
  return wire_text::open_from<PluginRuntimeStateKnown>(std::move(w.text), kStates);
}
PluginRuntimeStateWireV1 to_wire(const PluginRuntimeStateV1& v) {
  return {std::string(wire_text::open_str(v, kStates))};
}

}  // namespace ow::core
