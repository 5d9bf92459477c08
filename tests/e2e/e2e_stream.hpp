#pragma once

#include <cstddef>
#include <utility>
#include <variant>
#include <vector>

#include "client/sse.hpp"
#include "rt/rt.hpp"

namespace ow::e2e {

// Items of `stream` until `events` Event items arrived, or the first error item, or the end.
template <class Item, class Stream>
rt::Task<std::vector<Item>> read_events(Stream* stream, std::size_t events) {
  std::vector<Item> items;
  std::size_t seen = 0;
  while (seen < events) {
    auto item = co_await stream->next();
    if (!item) break;
    const bool stop = !item->has_value();
    if (!stop && std::holds_alternative<client::SseEvent::Event>((*item)->v)) ++seen;
    items.push_back(std::move(*item));
    if (stop) break;
  }
  co_return items;
}

}  // namespace ow::e2e
