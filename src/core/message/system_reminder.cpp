#include "core/message/system_reminder.hpp"

namespace ow::core {

// The moves are as noexcept as the implicit ones were.
using ReasonKind = decltype(KnownSystemReminderReason::value);
static_assert(std::is_nothrow_move_constructible_v<ReasonKind>);
static_assert(std::is_nothrow_move_assignable_v<ReasonKind>);

KnownSystemReminderReason::KnownSystemReminderReason(const KnownSystemReminderReason&) = default;
KnownSystemReminderReason::KnownSystemReminderReason(KnownSystemReminderReason&&) noexcept = default;
// Through the copy constructor and the move: the variant's own copy assignment would
// instantiate a destroy-and-construct for every pair of kinds.
KnownSystemReminderReason& KnownSystemReminderReason::operator=(const KnownSystemReminderReason& other) {
  if (this != &other) *this = KnownSystemReminderReason(other);
  return *this;
}
KnownSystemReminderReason& KnownSystemReminderReason::operator=(KnownSystemReminderReason&&) noexcept = default;
KnownSystemReminderReason::~KnownSystemReminderReason() = default;
bool operator==(const KnownSystemReminderReason& a, const KnownSystemReminderReason& b) { return a.value == b.value; }

std::string_view SystemReminderReason::tag() const {
  if (const auto* k = known()) return k->tag();
  return std::get<Unknown>(value_).tag;
}

std::expected<KnownSystemReminderReason, SystemReminderReason> SystemReminderReason::to_known() const {
  if (const auto* k = known()) return *k;
  return std::unexpected(*this);
}

SystemReminderReason::SystemReminderReason(KnownSystemReminderReason known) : value_(std::move(known)) {}

SystemReminderReason SystemReminderReason::unknown(std::string tag) {
  SystemReminderReason r;
  r.value_ = Unknown{std::move(tag)};
  return r;
}

}  // namespace ow::core
