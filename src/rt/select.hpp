// Waiting on several sources at once. A branch is a Selectable (see detail/wait.hpp): rx.on_recv(),
// watch_rx.on_changed(), handle.on_join(), notify.notified(), on_deadline(t), interval.on_tick()...
// The result is a variant whose index is the branch that won. Branches are only polled, never
// started, so a losing branch has consumed nothing.
//
//   select_biased: polls in the order given (fixed priority);
//   select_random: polls in a fresh random order on every wake-up (fairness).
#pragma once

#include "rt/detail/wait.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <random>
#include <tuple>
#include <utility>
#include <variant>

namespace ow::rt {

// Seeds the generator behind select_random on every thread (tests replay with a fixed seed).
void set_select_seed(std::uint64_t seed);

namespace detail {

std::mt19937_64& select_rng();

template <class Variant, std::size_t I, class Tuple>
bool poll_branch(Tuple& branches, std::optional<Variant>& out) {
  auto ready = std::get<I>(branches).poll();
  if (!ready) return false;
  out.emplace(std::in_place_index<I>, std::move(*ready));
  return true;
}

template <class Variant, class Tuple, std::size_t... I>
std::optional<Variant> poll_in_order(Tuple& branches, const std::array<std::size_t, sizeof...(I)>& order,
                                     std::index_sequence<I...>) {
  using PollFn = bool (*)(Tuple&, std::optional<Variant>&);
  static constexpr PollFn polls[] = {&poll_branch<Variant, I, Tuple>...};
  std::optional<Variant> out;
  for (std::size_t index : order) {
    if (polls[index](branches, out)) break;
  }
  return out;
}

template <class Tuple>
struct DisarmAll {
  Tuple& branches;
  const std::shared_ptr<Waker>& waker;
  ~DisarmAll() {
    std::apply([this](auto&... branch) { (branch.disarm(waker), ...); }, branches);
  }
};

template <class... S>
Task<std::variant<typename S::Output...>> select_impl(std::tuple<S...> branches, std::mt19937_64* rng,
                                                     bool thread_rng = false) {
  using Variant = std::variant<typename S::Output...>;
  constexpr std::size_t N = sizeof...(S);
  std::array<std::size_t, N> order;
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto poll = [&] {
    // The thread's own generator is looked up on every poll: the wait may resume on another
    // worker, and a generator held from the first thread would be shared with it.
    if (thread_rng) std::shuffle(order.begin(), order.end(), select_rng());
    if (rng) std::shuffle(order.begin(), order.end(), *rng);
    return poll_in_order<Variant>(branches, order, std::index_sequence_for<S...>{});
  };
  if (auto ready = poll()) co_return std::move(*ready);
  auto waker = std::make_shared<Waker>();
  std::apply([&](auto&... branch) { (branch.arm(waker), ...); }, branches);
  DisarmAll<std::tuple<S...>> disarm{branches, waker};
  for (;;) {
    waker->reset();
    if (auto ready = poll()) co_return std::move(*ready);
    co_await park(waker);
  }
}

}  // namespace detail

template <Selectable... S>
Task<std::variant<typename S::Output...>> select_biased(S... branches) {
  return detail::select_impl(std::tuple<S...>(std::move(branches)...), nullptr);
}

template <Selectable... S>
Task<std::variant<typename S::Output...>> select_random(S... branches) {
  return detail::select_impl(std::tuple<S...>(std::move(branches)...), nullptr, true);
}

// select_random with a caller-owned generator; `rng` must outlive the wait.
template <Selectable... S>
Task<std::variant<typename S::Output...>> select_random_with(std::mt19937_64& rng, S... branches) {
  return detail::select_impl(std::tuple<S...>(std::move(branches)...), &rng);
}

}  // namespace ow::rt
