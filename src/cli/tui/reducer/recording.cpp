#include "cli/tui/reducer/recording.hpp"

#include <boost/json/parse.hpp>

#include "cli/tui/reducer/reducer.hpp"
#include "cli/tui/state/card_pushes.hpp"

namespace ow::cli::tui {

namespace {

std::optional<core::PromptId> first_prompt_id(std::string_view line) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* event = v.as_object().if_contains("event");
  if (!event || !event->is_object()) return std::nullopt;
  const auto* id = event->as_object().if_contains("prompt_id");
  if (!id || !id->is_string()) return std::nullopt;
  auto parsed = core::PromptId::parse(std::string_view(id->get_string()));
  return parsed ? std::optional(*parsed) : std::nullopt;
}

}  // namespace

ReplayResult replay_recording(std::string_view jsonl, std::string_view prompt_text) {
  ReplayResult r{new_demo(rt::Instant(std::chrono::seconds(1000)))};
  replay_more(r, jsonl, prompt_text);
  return r;
}

void replay_more(ReplayResult& r, std::string_view jsonl, std::string_view prompt_text) {
  rt::Instant& now = r.now;
  base::Timestamp& utc = r.utc;
  bool accepted = false;
  while (!jsonl.empty()) {
    const std::size_t nl = jsonl.find('\n');
    const std::string_view line = jsonl.substr(0, nl);
    jsonl = nl == std::string_view::npos ? std::string_view{} : jsonl.substr(nl + 1);
    if (line.empty()) continue;
    now += std::chrono::milliseconds(1);
    ++utc.seconds;
    if (!accepted) {
      if (auto id = first_prompt_id(line)) {
        apply_prompt_accepted_at(r.state, std::string(prompt_text), *id, {}, now, utc);
        accepted = true;
      }
    }
    auto item = client::parse_sse_event(line);
    if (!item) {
      ++r.unparsed;
      continue;
    }
    apply_client_event(r.state, *item, ReduceClock{now, utc});
    ++r.items;
  }
}

}  // namespace ow::cli::tui
