#include "core/state/state_delta.hpp"

#include <type_traits>

namespace ow::core {
namespace {

template <class T, class V>
struct index_in;
template <class T, class... A>
struct index_in<T, std::variant<A...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, A>...};
    for (std::size_t i = 0; i < sizeof...(A); ++i)
      if (same[i]) return i;
    return sizeof...(A);
  }();
};
template <class T>
constexpr std::size_t variant_index_v = index_in<T, decltype(StateDelta::v)>::value;

}  // namespace

// The moves are as noexcept as the implicit ones were.
static_assert(std::is_nothrow_move_constructible_v<decltype(StateDelta::v)>);
static_assert(!std::is_nothrow_move_assignable_v<decltype(StateDelta::v)>);

StateDelta::StateDelta(const StateDelta&) = default;
StateDelta::StateDelta(StateDelta&&) noexcept = default;
// Through the copy constructor and the move: the variant's own copy assignment would
// instantiate a destroy-and-construct for every pair of kinds.
StateDelta& StateDelta::operator=(const StateDelta& other) {
  if (this != &other) *this = StateDelta(other);
  return *this;
}
StateDelta& StateDelta::operator=(StateDelta&&) = default;
StateDelta::~StateDelta() = default;
bool operator==(const StateDelta& a, const StateDelta& b) { return a.v == b.v; }

std::vector<SessionStateDomain> StateDelta::session_state_domains() const {
  using D = StateDelta;
  switch (v.index()) {
    case variant_index_v<D::ConversationUpdate>: return {SessionStateDomain::conversation_updates()};
    case variant_index_v<D::FlagImportant>:
    case variant_index_v<D::UnflagImportant>: return {SessionStateDomain::flags()};
    case variant_index_v<D::TodoCreate>:
    case variant_index_v<D::TodoUpdate>:
    case variant_index_v<D::TodoComplete>:
    case variant_index_v<D::TodoDeleted>: return {SessionStateDomain::todos()};
    case variant_index_v<D::EnvUpdate>: return {SessionStateDomain::env()};
    case variant_index_v<D::GoalMetadataChanged>: return {SessionStateDomain::goals()};
    case variant_index_v<D::Pushd>:
    case variant_index_v<D::Popd>: return {SessionStateDomain::cwd()};
    default: return {};
  }
}

}  // namespace ow::core
