#include "core/ids/turn_chunk.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"

namespace ow::core::turn_chunk_test {
namespace {

std::string read_error(std::string_view text) {
  auto r = rl::try_from_json<TurnChunk>(text);
  return r ? "ok" : r.error().message;
}

TEST(TurnChunk, WrittenForms) {
  struct Row {
    TurnChunk chunk;
    const char* json;
  };
  const Row rows[] = {
      {TurnChunk{TurnChunk::Usage{12, 0, std::nullopt, std::nullopt, std::nullopt}},
       R"({"type":"usage","input_tokens":12,"output_tokens":0})"},
      {TurnChunk{TurnChunk::Usage{1, 2, 3, 4, "resp_1"}},
       R"({"type":"usage","input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,)"
       R"("cache_read_input_tokens":4,"response_id":"resp_1"})"},
      {TurnChunk{TurnChunk::Refusal{}}, R"({"type":"refusal"})"},
      {TurnChunk{TurnChunk::Refusal{"cyber"}}, R"({"type":"refusal","reason":"cyber"})"},
      {TurnChunk{TurnChunk::BlockStop{4294967295u}}, R"({"type":"block_stop","index":4294967295})"},
      {TurnChunk{TurnChunk::BlockStart{0, ContentBlockKind{ContentBlockKind::Text{}}}},
       R"({"type":"block_start","index":0,"kind":{"type":"text"}})"},
      {TurnChunk{TurnChunk::ServedModel{ServedModelSnapshot{"m", std::nullopt, "auto", std::nullopt, 8192}}},
       R"({"type":"served_model","served":{"model":"m","route":"auto","max_output_tokens":8192}})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(rl::to_json(row.chunk), row.json);
    auto back = rl::try_from_json<TurnChunk>(row.json);
    ASSERT_TRUE(back.has_value()) << row.json << ": " << back.error().display();
    EXPECT_EQ(*back, row.chunk);
  }
}

TEST(TurnChunk, ReadRules) {
  auto start = rl::try_from_json<TurnChunk>(R"({"index":3,"kind":{"type":"thinking"},"type":"block_start","x":1})");
  ASSERT_TRUE(start.has_value()) << start.error().display();
  EXPECT_EQ(std::get<TurnChunk::BlockStart>(start->v).index, 3u);
  auto usage = rl::try_from_json<TurnChunk>(R"({"type":"usage","input_tokens":5,"output_tokens":6})");
  ASSERT_TRUE(usage.has_value());
  EXPECT_FALSE(std::get<TurnChunk::Usage>(usage->v).cache_read_input_tokens.has_value());
  EXPECT_EQ(read_error(R"({"type":"usage","input_tokens":5})"), "missing field `output_tokens`");
  EXPECT_EQ(read_error(R"({"type":"block_stop","index":-1})"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_error(R"({"type":"block_stop","index":4294967296})"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_error(R"({"type":"block_stop","index":1,"index":2})"), "duplicate field `index`");
  EXPECT_EQ(read_error(R"({"type":"message_start"})"),
            "unknown variant `message_start`, expected one of `block_start`, `delta`, `block_stop`, `usage`, "
            "`served_model`, `inference_outcome`, `refusal`");
}

}  // namespace
}  // namespace ow::core::turn_chunk_test
