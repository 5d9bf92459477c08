#include "cli/tui/reducer/testing/reducer_testing.hpp"

#include <utility>

namespace ow::cli::tui::testing {

core::PromptId prompt(std::string_view text) { return core::PromptId::parse(text).value(); }
core::InterrogativeId question(std::string_view text) { return core::InterrogativeId::parse(text).value(); }

std::string subst(std::string text) {
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"$P2", kP2}, {"$Q2", kQ2}, {"$P", kP1}, {"$Q", kQ1}}) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

std::string dump_diff(const std::string& before, const std::string& after, std::initializer_list<std::string_view> ignored) {
  const auto lines = [](const std::string& s) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < s.size()) {
      const std::size_t nl = s.find('\n', at);
      out.push_back(s.substr(at, nl - at));
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return out;
  };
  const auto a = lines(before), b = lines(after);
  std::string diff;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string x = i < a.size() ? a[i] : "", y = i < b.size() ? b[i] : "";
    if (x == y) continue;
    if (std::any_of(ignored.begin(), ignored.end(), [&](std::string_view f) { return y.starts_with(std::string(f) + ":"); })) {
      continue;
    }
    diff += "- " + x.substr(0, 300) + "\n+ " + y.substr(0, 300) + "\n";
  }
  return diff;
}

Session::Session()
    : state(new_demo(rt::Instant(std::chrono::seconds(1000)))),
      now(rt::Instant(std::chrono::seconds(1000))),
      utc{1'767'225'600, 0} {}

ReduceClock Session::tick() {
  now += std::chrono::milliseconds(1);
  ++utc.seconds;
  return ReduceClock{now, utc};
}

ReduceOutcome Session::data(std::string_view payload) {
  auto item = client::parse_sse_event(payload);
  EXPECT_TRUE(item) << payload;
  if (!item) return {};
  ReduceOutcome out = apply_client_event(state, *item, tick());
  // Every reduction keeps the card tables and indexes in step.
  EXPECT_EQ(state.check_invariants(), std::vector<std::string>{}) << payload.substr(0, 300);
  return out;
}

ReduceOutcome Session::event(std::string_view event_json) {
  const std::string payload = "{\"seq\":" + std::to_string(++seq) +
                              R"(,"emitted_at":"2026-01-01T00:00:00Z","session_id":"0h2m3k-quiet","event":)" +
                              subst(std::string(event_json)) + "}";
  auto item = client::parse_sse_event(payload);
  EXPECT_TRUE(item && !std::holds_alternative<client::SseEvent::Malformed>(item->v))
      << payload << "\n" << (item && std::holds_alternative<client::SseEvent::Malformed>(item->v)
                                   ? std::get<client::SseEvent::Malformed>(item->v).error
                                   : std::string());
  return data(payload);
}

void Session::accept(std::string_view prompt_id, std::string text) {
  const ReduceClock c = tick();
  apply_prompt_accepted_at(state, std::move(text), prompt(subst(std::string(prompt_id))), {}, c.now, c.utc_now);
}

const entry::SystemEvent* Session::last_note() const {
  return state.cards.empty() ? nullptr : state.cards.back().runtime_note();
}

std::size_t Session::notes_with(std::string_view text) const {
  std::size_t n = 0;
  for (const auto& c : state.cards) {
    if (const auto* note = c.runtime_note(); note && note->text == text) ++n;
  }
  return n;
}

}  // namespace ow::cli::tui::testing
