#include "providers/openai_responses/scanner.hpp"

#include <algorithm>

namespace ow::providers::openai_responses {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::size_t minus_clamped(std::size_t value, std::size_t by) { return value > by ? value - by : 0; }

}  // namespace

void SseScanState::strip_leading_bom(std::string& buffer) {
  if (bom_settled) return;
  if (buffer.size() < kBom.size()) {
    if (!kBom.starts_with(buffer)) bom_settled = true;
    return;
  }
  bom_settled = true;
  if (!std::string_view(buffer).starts_with(kBom)) return;
  buffer.erase(0, kBom.size());
  consumed = minus_clamped(consumed, kBom.size());
  resume_floor = minus_clamped(resume_floor, kBom.size());
  scan_position = minus_clamped(scan_position, kBom.size());
}

void SseScanState::compact(std::string& buffer) {
  if (consumed <= kCompactThreshold || buffer.size() >= 2 * consumed) return;
  buffer.erase(0, consumed);
  resume_floor = minus_clamped(resume_floor, consumed);
  scan_position = minus_clamped(scan_position, consumed);
  consumed = 0;
}

void SseScanState::consume(const EventBoundary& boundary) {
  consumed = boundary.next_start;
  resume_floor = std::max(resume_floor, boundary.next_start);
}

void SseScanState::settle_chunk(const std::string& buffer) {
  resume_floor = std::max(consumed, minus_clamped(buffer.size(), 3));
}

std::optional<EventBoundary> find_event_boundary(const std::string& buffer, SseScanState& state) {
  const std::size_t size = buffer.size();
  const std::size_t floor = std::min(state.resume_floor, size);
  std::size_t from = std::max(floor, state.scan_position);
  while (from < size) {
    const std::size_t p = buffer.find('\n', from);
    if (p == std::string::npos) break;
    if (p > floor && buffer[p - 1] == '\r' && p + 2 < size && buffer[p + 1] == '\r' && buffer[p + 2] == '\n') {
      state.scan_position = std::max(state.scan_position, p - 1);
      return EventBoundary{p - 1, p + 3};
    }
    if (p + 1 < size && buffer[p + 1] == '\n') {
      state.scan_position = std::max(state.scan_position, p);
      return EventBoundary{p, p + 2};
    }
    from = p + 1;
  }
  state.scan_position = std::max(state.scan_position, minus_clamped(size, 3));
  return std::nullopt;
}

std::string join_data_lines(std::string_view block) {
  std::string data;
  bool any = false;
  while (!block.empty()) {
    const std::size_t lf = block.find('\n');
    std::string_view line = block.substr(0, lf);
    block = lf == std::string_view::npos ? std::string_view() : block.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("data:")) continue;
    line.remove_prefix(5);
    if (line.starts_with(' ')) line.remove_prefix(1);
    if (any) data += '\n';
    data.append(line);
    any = true;
  }
  return data;
}

}  // namespace ow::providers::openai_responses
