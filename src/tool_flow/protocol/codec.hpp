// Encoding and decoding of the protocol's messages (proto3 binary form). Both directions of
// both messages: the worker reads requests and writes events, the daemon the other way round.
// Decoding skips unknown fields, reads an absent scalar as its default, and charges every
// decoded value against a per-frame budget.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tool_flow/protocol/messages.hpp"

namespace ow::tool_flow::protocol {

// Bytes of decoded values one frame may produce.
inline constexpr std::uint64_t kDecodeBudgetBytes = 1073741824;
// Values nested deeper than this are refused on reading (the strict JSON boundary allows 48).
inline constexpr int kMaxValueNesting = 1000;

struct CodecError {
  enum class Kind : std::uint8_t { malformed, over_budget };
  Kind kind = Kind::malformed;
  std::string text;  // for malformed: what was wrong
  friend bool operator==(const CodecError&, const CodecError&) = default;
};

std::string encode_request(const WorkerRequest& request);
std::string encode_event(const WorkerEvent& event);
// `budget`: bytes of decoded values the frame may produce.
std::expected<WorkerRequest, CodecError> decode_request(std::string_view bytes,
                                                       std::uint64_t budget = kDecodeBudgetBytes);
std::expected<WorkerEvent, CodecError> decode_event(std::string_view bytes, std::uint64_t budget = kDecodeBudgetBytes);

}  // namespace ow::tool_flow::protocol
