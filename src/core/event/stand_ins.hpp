// A record of another subsystem that events carry whole but whose real type cannot stand in
// the event schema yet: it is kept as read and swapped for the real type when that fits.
#pragma once

#include <cstddef>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"

namespace ow::core::event_standin {

// A plugin's versioned event record, kept whole. Reading refuses a value that is not an
// object and one whose JSON text is over kPluginEventMaxBytes.
inline constexpr std::size_t kPluginEventMaxBytes = 16384;
struct PluginEvent {
  rl::Json value = boost::json::object();
  friend bool operator==(const PluginEvent&, const PluginEvent&) = default;
};
OW_RL_DECLARE(PluginEvent);

}  // namespace ow::core::event_standin
