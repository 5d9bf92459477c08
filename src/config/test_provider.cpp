#include "config/test_provider.hpp"

#include <utility>

namespace ow::config {

namespace {
template <std::size_t... I>
TestMatcher make_matcher(std::size_t index, std::string pattern, std::index_sequence<I...>) {
  TestMatcher m;
  ((index == I ? (void)m.v.template emplace<I>(std::move(pattern)) : void()), ...);
  return m;
}
}  // namespace

TestMatcher TestMatcher::make(Kind kind, std::string pattern) {
  return make_matcher(static_cast<std::size_t>(kind), std::move(pattern), std::make_index_sequence<8>{});
}

const std::string& TestMatcher::pattern() const {
  return std::visit([](const std::string& s) -> const std::string& { return s; }, v);
}

std::string_view as_str(TestMatcher::Kind kind) {
  static constexpr std::string_view kNames[] = {"exact",  "substring",           "regex",        "history_contains",
                                                "system_prompt_contains", "system_prompt_regex", "tool_exposed", "model"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string TestMatcher::label() const { return std::string(as_str(kind())) + "(" + pattern() + ")"; }

bool TestResponse::is_native_compaction() const {
  switch (kind()) {
    case Kind::native_compaction:
    case Kind::native_compaction_error:
    case Kind::native_compaction_hang:
    case Kind::native_compaction_incomplete: return true;
    default: return false;
  }
}

}  // namespace ow::config
