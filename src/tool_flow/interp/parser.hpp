// Script text to syntax tree: a tokenizer with Python's indentation rules and a recursive
// descent parser over the subset's grammar.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tool_flow/interp/ast.hpp"

namespace ow::tool_flow::interp {

struct SyntaxProblem {
  bool indentation = false;  // raised as IndentationError rather than SyntaxError
  std::string message;
  int line = 0;
};

std::expected<ast::Module, SyntaxProblem> parse(std::string_view code);

}  // namespace ow::tool_flow::interp
