#include "rt/signal.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <csignal>

namespace ow::rt {
namespace {

// Waits (generously) for the descriptor to become readable, then reads what is there.
int read_deliveries(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 10'000) != 1) return 0;
  char bytes[64];
  const ssize_t n = ::read(fd, bytes, sizeof bytes);
  return n > 0 ? static_cast<int>(n) : 0;
}

bool readable_now(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(SignalDescriptors, EachSubscriberHearsEveryDeliveryAndAClosedOneIsForgotten) {
  auto first = delivery_descriptor(Signal::window_change);
  auto second = delivery_descriptor(Signal::window_change);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(readable_now(*first));

  ASSERT_EQ(raise(SIGWINCH), 0);
  EXPECT_EQ(read_deliveries(*first), 1);
  EXPECT_EQ(read_deliveries(*second), 1);
  EXPECT_FALSE(readable_now(*first));

  // The next delivery finds the first subscriber gone: no SIGPIPE, and the other still hears it.
  ::close(*first);
  ASSERT_EQ(raise(SIGWINCH), 0);
  EXPECT_EQ(read_deliveries(*second), 1);
  ::close(*second);
}

TEST(SignalDescriptors, OtherSignalsDoNotWakeAWindowChangeSubscriber) {
  auto winch = delivery_descriptor(Signal::window_change);
  auto interrupt = listen(Signal::interrupt);
  ASSERT_TRUE(winch.has_value());
  ASSERT_TRUE(interrupt.has_value());
  auto interrupts = delivery_descriptor(Signal::interrupt);
  ASSERT_TRUE(interrupts.has_value());

  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(read_deliveries(*interrupts), 1);
  // Deliveries are forwarded in order by one thread: once SIGINT's byte is here, a stray
  // window-change byte would be too.
  EXPECT_FALSE(readable_now(*winch));
  restore_default_action(Signal::interrupt);
  ::close(*winch);
  ::close(*interrupts);
}

}  // namespace
}  // namespace ow::rt
