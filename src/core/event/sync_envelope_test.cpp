// Apart from the event envelope tests: the sync records still carry a stand-in named like
// the event types' ExtensionContext.
#include "core/event/sync_envelope.hpp"

#include <gtest/gtest.h>

#include "base/record/api.hpp"

namespace ow::core {
namespace {

SessionId session() { return *SessionId::parse("0h2m3k-quiet"); }

TEST(Envelope, SyncRecordsTravelWithoutSeq) {
  const std::string record =
      R"({"revision":"5","lineage":"AAAAAAAAAAAAAAAAAAAAAA","emitted_at":"2025-01-02T03:04:05Z",)"
      R"("record":{"type":"reset_required","reason":"r"}})";
  auto sync = rl::try_from_json<SyncRecordV1>(record);
  ASSERT_TRUE(sync) << sync.error().display();
  auto frame = sync_envelope(session(), *sync);
  EXPECT_EQ(rl::to_json(frame), R"({"seq":null,"emitted_at":"2025-01-02T03:04:05Z","session_id":"0h2m3k-quiet","event":)" +
                                    rl::to_json(*sync) + "}");
  auto back = rl::try_from_json<SyncEnvelope>(rl::to_json(frame));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, frame);
}

}  // namespace
}  // namespace ow::core
