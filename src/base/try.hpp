// Error propagation over std::expected: OW_TRY(expr) yields the value of a successful
// expected, or returns its error from the enclosing function.
#pragma once

#include <expected>
#include <utility>

#define OW_TRY(expr)                                                      \
  ({                                                                      \
    auto&& ow_try_result_ = (expr);                                       \
    if (!ow_try_result_.has_value())                                      \
      return ::std::unexpected(std::move(ow_try_result_).error());        \
    std::move(ow_try_result_).value();                                    \
  })
