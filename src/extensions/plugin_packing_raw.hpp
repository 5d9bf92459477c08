// The declarations document as written, before its values are checked: the JSON shapes the
// record reader fills (unknown members refused at every level).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"

namespace ow::extensions {

struct RawTool {
  std::string name;
  std::string description;
  std::optional<rl::Json> input_schema;   // absent or null
};

struct RawLifecycle {
  bool persist_across_clear = false;
};

struct RawDeclarations {
  std::string name;
  std::string version;
  std::string description;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<std::vector<RawTool>> tools;
  std::optional<rl::Json> config_schema;    // null counts as absent
  std::optional<RawLifecycle> lifecycle;    // null counts as absent
};

OW_RL_DECLARE(RawTool);
OW_RL_DECLARE(RawLifecycle);
OW_RL_DECLARE(RawDeclarations);

}  // namespace ow::extensions
