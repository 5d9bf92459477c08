#include "providers/sse_unknown_event.hpp"

#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include <boost/json/parse.hpp>

#include "base/log/log.hpp"

namespace ow::providers::sse_unknown_event {

namespace {

std::optional<std::string> short_type(const boost::json::object& object) {
  const auto* type = object.if_contains("type");
  if (!type || !type->is_string()) return std::nullopt;
  const auto& text = type->get_string();
  if (text.empty() || text.size() > 128) return std::nullopt;
  return std::string(text);
}

}  // namespace

bool record(std::string_view provider, std::string_view model, std::string_view event_type) {
  static std::mutex mutex;
  static std::set<std::tuple<std::string, std::string, std::string>> seen;
  std::lock_guard lock(mutex);
  return !seen.emplace(std::string(provider), std::string(model), std::string(event_type)).second;
}

void log_anthropic_unknown_event(std::string_view provider, std::string_view model, std::string_view data,
                                 std::string_view fallback_name) {
  std::string event_type(fallback_name);
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(data, ec);
  if (!ec && parsed.is_object()) {
    const auto& object = parsed.get_object();
    std::optional<std::string> found;
    if (const auto* delta = object.if_contains("delta"); delta && delta->is_object()) found = short_type(delta->get_object());
    if (!found) found = short_type(object);
    if (found) event_type = std::move(*found);
  }
  if (!record(provider, model, event_type)) {
    OW_LOG_DEBUG(kLogTarget, "ignoring unknown Anthropic event type", {"data", data}, {"provider", provider},
                 {"model", model}, {"event_type", event_type}, {"first_detection", true});
  } else {
    OW_LOG_DEBUG(kLogTarget, "ignoring unknown Anthropic event type", {"provider", provider}, {"model", model},
                 {"event_type", event_type});
  }
}

}  // namespace ow::providers::sse_unknown_event
