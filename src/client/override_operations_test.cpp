// The four operations `new` uses: prompt, model, facet and the adventurous hand-off toggle,
// against scripted answers on a real socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "client/http_client.hpp"
#include "httpc/fake_server.hpp"
#include "rt/rt.hpp"

namespace ow::client::override_operations_test {
namespace {

using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;

template <class T>
T run(Task<T> task) {
  rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-test"});
  return runtime.block_on(std::move(task));
}

Script answer(int status, std::string body) {
  std::vector<std::string> headers{"Content-Type: application/json", "Content-Length: " + std::to_string(body.size())};
  return Script{{{httpc::testing::head(status, httpc::reason_phrase(status), headers) + body}}};
}
std::string error_body(std::string_view code) {
  return rl::to_json(core::ErrorBody{std::string(code), "m", std::nullopt});
}

enum class Op { prompt, model, facet, toggle };

Task<std::string> call(HttpClient http, Op op) {
  switch (op) {
    case Op::prompt: {
      core::PromptRequest request;
      request.content = " hi ";
      auto r = co_await http.prompt(request);
      co_return r ? "accepted " + r->prompt_id.to_string() : r.error().display();
    }
    case Op::model: {
      auto r = co_await http.model("m2");
      co_return r ? std::string("ok") : r.error().display();
    }
    case Op::facet: {
      auto r = co_await http.facet("plan");
      co_return r ? std::string("ok") : r.error().display();
    }
    case Op::toggle: {
      auto r = co_await http.adventurous_handoff_toggle();
      co_return r ? (r->enabled ? std::string("on") : std::string("off")) : r.error().display();
    }
  }
  co_return std::string();
}

std::string display_of(HttpError error) { return error.display(); }

TEST(OverrideOperations, AnswersBecomeResults) {
  core::PromptAccepted accepted;
  accepted.prompt_id = *core::PromptId::parse("0190a1b2-0000-7000-8000-000000000001");
  accepted.session_id = *core::SessionId::parse("0k3a9z-amber");
  const std::string locked = rl::to_json(core::EditFormatLockedResponse::make("hashline", "v4a"));
  struct Row {
    const char* what;
    Op op;
    int status;
    std::string body;
    std::string target;
    std::string request_body;   // exact; empty: no body
    std::string outcome;
  } rows[] = {
      {"prompt accepted", Op::prompt, 202, rl::to_json(accepted), "/prompt", R"({"content":" hi "})",
       "accepted 0190a1b2-0000-7000-8000-000000000001"},
      {"prompt 409 whatever the code", Op::prompt, 409, error_body("turn_in_flight"), "/prompt", R"({"content":" hi "})",
       display_of({HttpError::Conflict{"turn_in_flight", "m"}})},
      {"prompt 200 is unexpected", Op::prompt, 200, "{}", "/prompt", R"({"content":" hi "})",
       display_of({HttpError::Unexpected{200, "{}"}})},
      {"prompt 501 placeholder", Op::prompt, 501, error_body("not_implemented"), "/prompt", R"({"content":" hi "})",
       display_of({HttpError::Unexpected{501, error_body("not_implemented")}})},
      {"model switched", Op::model, 200, "{}", "/model", R"({"model":"m2"})", "ok"},
      {"model no_change", Op::model, 409, error_body("no_change"), "/model", R"({"model":"m2"})",
       display_of({HttpError::NoChange{}})},
      {"model locked edit format", Op::model, 409, locked, "/model", R"({"model":"m2"})",
       display_of({HttpError::EditFormatLocked{"hashline", "v4a"}})},
      {"model turn in flight", Op::model, 409, error_body("turn_in_flight"), "/model", R"({"model":"m2"})",
       display_of({HttpError::TurnInFlight{}})},
      {"model 403 is not named", Op::model, 403, error_body("nope"), "/model", R"({"model":"m2"})",
       display_of({HttpError::Unexpected{403, error_body("nope")}})},
      {"facet no_change", Op::facet, 409, error_body("no_change"), "/facet", R"({"facet":"plan"})",
       display_of({HttpError::NoChange{}})},
      {"facet forbidden", Op::facet, 403, error_body("nope"), "/facet", R"({"facet":"plan"})",
       display_of({HttpError::Forbidden{"nope", "m"}})},
      {"facet other conflict", Op::facet, 409, error_body("busy"), "/facet", R"({"facet":"plan"})",
       display_of({HttpError::Conflict{"busy", "m"}})},
      {"toggle off", Op::toggle, 200, R"({"enabled":false})", "/adventurous-handoff", "", "off"},
      {"toggle on", Op::toggle, 200, R"({"enabled":true})", "/adventurous-handoff", "", "on"},
      {"toggle 503 is not named", Op::toggle, 503, error_body("x"), "/adventurous-handoff", "",
       display_of({HttpError::Unexpected{503, error_body("x")}})},
  };
  for (const auto& row : rows) {
    FakeServer server([&](const Recorded&) { return answer(row.status, row.body); });
    auto http = HttpClient::with_bearer_token(server.url(""), "tok").value();
    EXPECT_EQ(run(call(http, row.op)), row.outcome) << row.what;
    const std::vector<Recorded> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << row.what;
    const Recorded& sent = requests[0];
    EXPECT_EQ(sent.method, "POST") << row.what;
    EXPECT_EQ(sent.target, row.target) << row.what;
    EXPECT_EQ(sent.body, row.request_body) << row.what;
  }
}

}  // namespace
}  // namespace ow::client::override_operations_test
