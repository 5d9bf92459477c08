#include "httpc/sse_decoder.hpp"

#include <charconv>

namespace ow::httpc {

namespace {
constexpr std::string_view kBom = "\xEF\xBB\xBF";
}

void SseDecoder::feed(std::string_view chunk, std::vector<SseEvent>& out) {
  std::size_t i = 0;
  // A BOM may arrive one byte at a time; hold partial matches until they decide.
  while (start_ && i < chunk.size()) {
    if (chunk[i] == kBom[bom_seen_]) {
      ++i;
      if (++bom_seen_ == kBom.size()) start_ = false;
      continue;
    }
    start_ = false;
    if (bom_seen_ > 0) {
      std::string held(kBom.substr(0, bom_seen_));
      bom_seen_ = 0;
      feed(held, out);
    }
  }
  for (; i < chunk.size(); ++i) {
    char c = chunk[i];
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      process_line(line_, out);
      line_.clear();
      continue;
    }
    // Copy the run up to the next terminator in one go.
    std::size_t end = chunk.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = chunk.size();
    line_.append(chunk.substr(i, end - i));
    i = end - 1;
  }
}

void SseDecoder::finish(std::vector<SseEvent>& out) {
  if (start_ && bom_seen_ > 0) {
    start_ = false;
    std::string held(kBom.substr(0, bom_seen_));
    bom_seen_ = 0;
    feed(held, out);
  }
  if (!line_.empty()) {
    process_line(line_, out);
    line_.clear();
  }
  data_.clear();
  event_.clear();
  has_data_ = false;
}

void SseDecoder::process_line(std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) {
    if (has_data_) {
      if (!data_.empty() && data_.back() == '\n') data_.pop_back();
      out.push_back(SseEvent{event_.empty() ? "message" : event_, std::move(data_), last_id_});
    }
    data_.clear();
    event_.clear();
    has_data_ = false;
    return;
  }
  if (line.front() == ':') return;
  std::string_view field = line, value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
    has_data_ = true;
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    std::uint64_t ms = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (!value.empty() && ec == std::errc() && p == value.data() + value.size()) retry_ = ms;
  }
}

}  // namespace ow::httpc
