#include "providers/channel_stream.hpp"

namespace ow::providers {

namespace {

class ChannelStream final : public TurnStream {
 public:
  explicit ChannelStream(rt::mpsc::Receiver<TurnStreamItem> rx) : rx_(std::move(rx)) {}
  Task<std::optional<TurnStreamItem>> next() override { return rx_.recv(); }

 private:
  rt::mpsc::Receiver<TurnStreamItem> rx_;
};

}  // namespace

std::pair<TurnStreamSender, TurnStreamPtr> turn_stream_channel() {
  auto [tx, rx] = rt::mpsc::channel<TurnStreamItem>(kTurnStreamQueueCapacity);
  return {std::move(tx), std::make_unique<ChannelStream>(std::move(rx))};
}

}  // namespace ow::providers
