// The turn stream of a reader that runs as its own task: the receiving end of a bounded queue of
// 32 items. Dropping the stream closes the queue, which the task notices and ends on.
#pragma once

#include <cstddef>

#include "providers/provider.hpp"
#include "rt/mpsc.hpp"

namespace ow::providers {

inline constexpr std::size_t kTurnStreamQueueCapacity = 32;

using TurnStreamSender = rt::mpsc::Sender<TurnStreamItem>;

// A queue of kTurnStreamQueueCapacity items: the sender for the reader task, the stream for the
// consumer.
std::pair<TurnStreamSender, TurnStreamPtr> turn_stream_channel();

}  // namespace ow::providers
