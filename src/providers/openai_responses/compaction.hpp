// Reading the answer to a native compaction request: the event stream must carry exactly one
// "compaction" output item (an added and a done event of one id count once), a completed
// response with usage, and nothing torn at the end. Accounted bytes (the retained items, the
// captured item) plus the bytes not yet consumed never exceed 16 MiB.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/provider_error.hpp"
#include "httpc/client.hpp"
#include "providers/openai_responses/scanner.hpp"
#include "providers/openai_responses/wire.hpp"
#include "providers/provider.hpp"
#include "rt/task.hpp"

namespace ow::providers::openai_responses {

inline constexpr std::uint64_t kNativeCompactionByteLimit = 16777216;

struct NativeCompactionBufferState {
  std::optional<std::string> item_id;
  std::optional<rl::Json> item;
  std::optional<std::string> response_id;
  std::optional<OpenAiUsage> usage;
  std::uint64_t accounted_bytes = 0;
  bool completed = false;
};

// Processes every complete event of the buffer.
std::expected<void, core::ProviderError> process_native_compaction_buffer(const std::string& buffer, SseScanState& scan,
                                                                          NativeCompactionBufferState& state);
// At the end of the body: only white space may remain, and response.completed must have come.
std::expected<void, core::ProviderError> finalize_native_compaction_buffer(const std::string& buffer,
                                                                           const SseScanState& scan,
                                                                           const NativeCompactionBufferState& state);

// The reading loop without I/O: chunks in, the result at the end.
class NativeCompactionReader {
 public:
  explicit NativeCompactionReader(std::vector<rl::Json> retained_items);
  std::expected<void, core::ProviderError> feed(std::string_view chunk);
  std::expected<NativeCompactionResult, core::ProviderError> finish();

 private:
  std::vector<rl::Json> retained_;
  std::string buffer_;
  SseScanState scan_;
  NativeCompactionBufferState state_;
};

rt::Task<std::expected<NativeCompactionResult, core::ProviderError>> native_compaction_stream(
    httpc::Response response, std::vector<rl::Json> retained_items);

}  // namespace ow::providers::openai_responses
