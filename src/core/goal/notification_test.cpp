#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "core/goal/notification.hpp"

namespace ow::core {
namespace {

using N = NotificationType;

struct KindCase {
  std::string input;
  std::string written;   // empty: reading fails
};

TEST(NotificationType, ReadAndWrite) {
  const std::vector<KindCase> cases = {
      {R"({"type":"job_complete"})", R"({"type":"job_complete"})"},
      {R"({"type":"job_complete","exit_code":null})", R"({"type":"job_complete"})"},
      {R"({"exit_code":-1,"type":"job_complete"})", R"({"type":"job_complete","exit_code":-1})"},
      {R"({"type":"future_kind","payload":{"x":1}})", R"({"type":"unknown"})"},
      {R"({"type":"unknown","a":1})", R"({"type":"unknown"})"},
      {R"({"type":"hook_result","extra":[1]})", R"({"type":"hook_result"})"},
      {R"({"type":"service_output","service_name":"s","stream":"stdin","line":"l"})",
       R"({"type":"service_output","service_name":"s","stream":"unknown","line":"l","truncated":false})"},
      {R"({"type":"service_restart","service_name":"s","attempt":255,"max":255})",
       R"({"type":"service_restart","service_name":"s","attempt":255,"max":255})"},
      {R"({"type":"service_restart","service_name":"s","attempt":256,"max":3})", ""},
      {R"({"type":"service_output_suppressed","service_name":"s","count":-1})", ""},
      {R"({"type":"extension_message"})", ""},
      {R"({"extension_name":"x"})", ""},
      {R"({"type":"subagent_complete","handle":"h","outcome":{"kind":"exploded"}})",
       R"({"type":"subagent_complete","handle":"h","outcome":{"kind":"unknown"}})"},
  };
  for (const auto& c : cases) {
    auto r = rl::try_from_json<NotificationType>(c.input);
    if (c.written.empty()) {
      EXPECT_FALSE(r) << c.input;
      continue;
    }
    ASSERT_TRUE(r) << c.input << ": " << r.error().message;
    EXPECT_EQ(rl::to_json(*r), c.written) << c.input;
  }
  EXPECT_EQ(rl::try_from_json<NotificationType>(R"({"extension_name":"x"})").error().message, "missing field `type`");
}

TEST(Notification, Json) {
  const std::string base = R"({"id":"0190f5d2-7a1b-7c3d-8e4f-000000000001","notification_type":{"service_name":"db","type":"service_failed"},"source":"","summary":"")";
  auto n = rl::from_json<Notification>(base + R"(,"detail":null,"timestamp":"2024-05-01T10:00:00+01:00"})");
  EXPECT_FALSE(n.detail);
  EXPECT_EQ(rl::to_json(n),
            R"({"id":"0190f5d2-7a1b-7c3d-8e4f-000000000001","notification_type":{"type":"service_failed","service_name":"db"},)"
            R"("source":"","summary":"","timestamp":"2024-05-01T09:00:00Z"})");
  EXPECT_EQ(rl::from_json<Notification>(base + R"(,"timestamp":"2024-05-01T09:00:00Z"})"), n);
  EXPECT_EQ(rl::try_from_json<Notification>(base + "}").error().message, "missing field `timestamp`");
  EXPECT_FALSE(rl::try_from_json<Notification>(
      R"({"id":"nope","notification_type":{"type":"hook_result"},"source":"","summary":"","timestamp":"2024-05-01T09:00:00Z"})"));
}

}  // namespace
}  // namespace ow::core
