#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "daemon/permissions/shell_analysis.hpp"

namespace ow::daemon::permissions {

boost::json::object ShellCommandSubject::to_evaluator_input() const {
  boost::json::object out;
  out["command"] = command;
  if (opaque_reason) return out;
  auto strings = [](const auto& list) {
    boost::json::array a;
    for (const auto& s : list) a.emplace_back(s);
    return a;
  };
  if (executable) out["executable"] = *executable;
  if (!command_tokens.empty()) out["command_tokens"] = strings(command_tokens);
  if (!subcommand.empty()) out["subcommand"] = strings(subcommand);
  if (!flags_present.empty()) out["flags_present"] = strings(flags_present);
  return out;
}

}  // namespace ow::daemon::permissions
