// Error propagation over std::expected.
//   OW_TRY(expr)                    the value of a successful expected, or returns its error
//   OW_TRY_MAP(expr, map)           the same, returning map(error) as the error
// In a coroutine, statements that name their result:
//   OW_CO_TRY(decl, expr);          decl = the value, or co_returns the error as unexpected
//   OW_CO_TRY_MAP(decl, expr, map); the same, co_returning unexpected(map(error))
//   OW_CO_TRY_OR(decl, expr, result); the same, co_returning `result`, in which `error` names
//                                   the error (a handler that answers with a response)
// For an expected<void, E>, `decl` is std::ignore.
#pragma once

#include <expected>
#include <tuple>
#include <utility>

#define OW_TRY(expr)                                                      \
  ({                                                                      \
    auto&& ow_try_result_ = (expr);                                       \
    if (!ow_try_result_.has_value())                                      \
      return ::std::unexpected(std::move(ow_try_result_).error());        \
    std::move(ow_try_result_).value();                                    \
  })

#define OW_TRY_MAP(expr, map)                                             \
  ({                                                                      \
    auto&& ow_try_result_ = (expr);                                       \
    if (!ow_try_result_.has_value())                                      \
      return ::std::unexpected(map(std::move(ow_try_result_).error()));   \
    std::move(ow_try_result_).value();                                    \
  })

// gcc 12 stops with an internal compiler error on a co_await or co_return inside a statement
// expression, and a co_await result tested where it is made (`if (!co_await f())`) has been
// miscompiled: so the coroutine forms are plain statements that first name the awaited result
// in a local of the frame, then test it, then move its value into `decl`.
#define OW_CO_TRY(decl, expr) OW_CO_TRY_OR(decl, expr, ::std::unexpected(std::move(error)))
#define OW_CO_TRY_MAP(decl, expr, map) OW_CO_TRY_OR(decl, expr, ::std::unexpected(map(std::move(error))))
#define OW_CO_TRY_OR(decl, expr, result) \
  OW_CO_TRY_OR_NAMED_(OW_TRY_CONCAT_(ow_co_try_result_, __COUNTER__), decl, expr, result)

#define OW_TRY_CONCAT_(a, b) OW_TRY_CONCAT_INNER_(a, b)
#define OW_TRY_CONCAT_INNER_(a, b) a##b
#define OW_CO_TRY_OR_NAMED_(name, decl, expr, result)             \
  auto name = (expr);                                             \
  if (!name.has_value()) {                                        \
    auto error = std::move(name).error();                         \
    co_return result;                                             \
  }                                                               \
  decl = ::ow::base::try_detail::value_of(std::move(name))

namespace ow::base::try_detail {

template <class T, class E>
T&& value_of(std::expected<T, E>&& result) {
  return std::move(result).value();
}
template <class E>
const decltype(std::ignore)& value_of(std::expected<void, E>&&) {
  return std::ignore;
}

}  // namespace ow::base::try_detail
