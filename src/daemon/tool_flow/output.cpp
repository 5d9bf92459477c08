#include "daemon/tool_flow/output.hpp"

#include <boost/json/serialize.hpp>

namespace ow::daemon::tool_flow {

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string compact(const boost::json::value& value, std::string_view fallback) {
  try {
    return boost::json::serialize(value);
  } catch (const std::exception&) {
    return std::string(fallback);
  }
}

boost::json::object stats_object(const FlowStats& stats) {
  return boost::json::object{{"calls", stats.calls},
                             {"print_bytes", stats.print_bytes},
                             {"total_execution_micros", stats.total_execution_micros}};
}

boost::json::object truncation(bool truncated) { return boost::json::object{{"truncated", truncated}}; }

}  // namespace

std::string tail_bytes(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return std::string(text);
  std::size_t start = text.size() - cap;
  while (start < text.size() && continuation(text[start])) ++start;
  return std::string(text.substr(start));
}

std::string head_bytes(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return std::string(text);
  std::size_t end = cap;
  while (end > 0 && continuation(text[end])) --end;
  return std::string(text.substr(0, end));
}

core::ToolOutput FlowOutput::into_tool_output(const FlowStats& stats) const {
  const std::string result_text = compact(result, "null");
  const std::size_t listed = std::min(calls.size(), kMaxRecords);

  boost::json::object full;
  full["status"] = status;
  full["prints"] = head_bytes(prints, kFullCap);
  full["result"] = result_text.size() > kFullCap ? boost::json::value(tail_bytes(result_text, kFullCap)) : result;
  boost::json::array full_calls;
  boost::json::array model_calls;
  for (std::size_t i = 0; i < listed; ++i) {
    const FlowCallRecord& record = calls[i];
    full_calls.push_back(boost::json::object{
        {"binding", record.binding}, {"tool", record.tool}, {"result", record.result}, {"is_error", record.is_error}});
    model_calls.push_back(boost::json::object{{"binding", record.binding},
                                              {"tool", record.tool},
                                              {"result", tail_bytes(compact(record.result, "null"), kCallResultCap)},
                                              {"is_error", record.is_error}});
  }
  full["calls"] = std::move(full_calls);
  full["stats"] = stats_object(stats);
  full["truncation"] = truncation(false);

  boost::json::object model;
  model["status"] = status;
  model["prints"] = tail_bytes(prints, kCompactCap);
  model["result"] = tail_bytes(result_text, kCompactCap);
  model["calls"] = std::move(model_calls);
  model["stats"] = stats_object(stats);
  model["truncation"] = truncation(false);

  const std::string full_text = compact(full, "{}");
  std::string model_text = compact(model, "{}");
  const bool over = prints.size() > kCompactCap || result_text.size() > kCompactCap || calls.size() > kMaxRecords;
  if (model_text.size() > kModelTextCap) {
    boost::json::object reduced;
    reduced["status"] = status;
    reduced["result"] = tail_bytes(result_text, kReducedResultCap);
    boost::json::array reduced_calls;
    for (std::size_t i = 0; i < listed; ++i)
      reduced_calls.push_back(boost::json::object{{"tool", calls[i].tool}, {"is_error", calls[i].is_error}});
    reduced["calls"] = std::move(reduced_calls);
    reduced["stats"] = boost::json::object{{"calls", stats.calls}};
    reduced["truncation"] = truncation(true);
    model_text = compact(reduced, "{}");
    if (model_text.size() > kModelTextCap)
      model_text = compact(boost::json::object{{"status", status}, {"truncation", truncation(true)}}, "{}");
  } else if (over) {
    model["truncation"] = truncation(true);
    model_text = compact(model, "{}");
  }

  core::ToolOutput out;
  out.content = core::ToolResultContent::text(std::move(model_text));
  out.live_display = rl::Box<core::ToolLiveDisplayContent>(
      core::ToolLiveDisplayContent{core::ToolResultContent::text(full_text)});
  out.is_error = status == "error";
  return out;
}

core::ToolOutput error_output(std::string_view message) {
  FlowOutput out;
  out.status = "error";
  out.result = boost::json::object{{"error", message}};
  return out.into_tool_output(FlowStats{});
}

}  // namespace ow::daemon::tool_flow
