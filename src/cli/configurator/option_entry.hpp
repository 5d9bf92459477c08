// One option of a choice list: what it shows and the value it stands for.
#pragma once

#include <string>

namespace ow::cli::configurator {

struct OptionEntry {
  std::string label;
  std::string value;
  friend bool operator==(const OptionEntry&, const OptionEntry&) = default;
};

}  // namespace ow::cli::configurator
