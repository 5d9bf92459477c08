// The declaration checker over the records this folder defines, the state snapshot with
// everything it reaches included.
#include <gtest/gtest.h>

#include "base/record/invariants.hpp"
#include "base/record/meta.hpp"
#include "core/state/context_usage.hpp"
#include "core/state/history_snapshot.hpp"
#include "core/state/pending_input.hpp"
#include "core/state/public_history.hpp"
#include "core/state/provider_waits.hpp"
#include "core/state/state_snapshot.hpp"

namespace ow::core {
namespace {

TEST(StateDeclarations, Consistent) {
  const rl::TypeOps* roots[] = {
      &rl::ops_of<PublicHistoryPageV1>(),    &rl::ops_of<PublicAttachmentChunkV1>(),
      &rl::ops_of<PublicBlockV1>(),          &rl::ops_of<ContextUsageSnapshot>(),
      &rl::ops_of<PendingTurnInputSnapshot>(), &rl::ops_of<SessionHistorySnapshot>(),
      &rl::ops_of<NativeContextStateV1>(),   &rl::ops_of<MainProviderWaitSnapshot>(),
      &rl::ops_of<ActiveBackoff>(),          &rl::ops_of<ServedModelSnapshot>(),
      &rl::ops_of<SessionStateSnapshot>(),
  };
  EXPECT_EQ(rl::check_declarations(roots), std::vector<std::string>{});
}

}  // namespace
}  // namespace ow::core
