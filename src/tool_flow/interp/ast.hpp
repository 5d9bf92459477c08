// The syntax tree the parser builds and the evaluator walks. One node type per category
// (expression, statement) with the members each form uses, so that a new form is one more
// enumerator and one more case in the evaluator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tool_flow/interp/value.hpp"

namespace ow::tool_flow::interp::ast {

enum class Op : std::uint8_t {
  add, sub, mul, div, floordiv, mod, pow, lshift, rshift, bitand_, bitor_, bitxor, matmul,
  neg, pos, invert, not_,
  and_, or_,
  eq, ne, lt, le, gt, ge, in, not_in, is, is_not,
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

enum class ExprKind : std::uint8_t {
  constant,   // `constant`
  name,       // `name`
  list,       // `items`
  tuple,      // `items`
  dict,       // `items`: key, value, key, value...
  unary,      // `op`, `a`
  binary,     // `op`, `a`, `b`
  boolean,    // `op` (and_/or_), `items`
  compare,    // `items` (operands), `ops`
  call,       // `a` (callee), `items` (positional, then keyword values), `keywords` (names of the last ones)
  attribute,  // `a`, `name`
  subscript,  // `a`, `b` (index, or a slice expression)
  slice,      // `a`, `b`, `c` (lower, upper, step; each may be null)
  conditional,  // `a` (value if true), `b` (test), `c` (value if false)
};

struct Expr {
  ExprKind kind = ExprKind::constant;
  int line = 0;
  int depth = 1;  // of the tree below and including this node
  Op op = Op::add;
  Value constant;
  std::string name;
  std::vector<ExprPtr> items;
  std::vector<Op> ops;
  std::vector<std::string> keywords;
  ExprPtr a, b, c;
};

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;
using Block = std::vector<StmtPtr>;

struct Handler {
  ExprPtr type;  // null: a bare `except`
  std::string name;
  Block body;
  int line = 0;
};

struct FunctionDef {
  std::string name;
  std::vector<std::string> params;
  std::vector<ExprPtr> defaults;  // for the last params
  std::vector<std::string> locals;  // names the body assigns (its local variables)
  Block body;
};

enum class StmtKind : std::uint8_t {
  expr,       // `value`
  assign,     // `targets` (one per `=`), `value`
  augassign,  // `targets[0]`, `op`, `value`
  if_,        // `value` (test), `body`, `orelse`
  while_,     // `value`, `body`, `orelse`
  for_,       // `targets[0]`, `value` (iterable), `body`, `orelse`
  break_,
  continue_,
  pass,
  try_,       // `body`, `handlers`, `orelse`, `finalbody`
  raise,      // `value` (may be null: re-raise), `cause` unused
  return_,    // `value` (may be null)
  def,        // `function`
  import,     // `name` (module), `alias`
  assert_,    // `value`, `message` (may be null)
  global,     // `names`
};

struct Stmt {
  StmtKind kind = StmtKind::pass;
  int line = 0;
  Op op = Op::add;
  std::vector<ExprPtr> targets;
  ExprPtr value;
  ExprPtr message;
  Block body, orelse, finalbody;
  std::vector<Handler> handlers;
  std::shared_ptr<FunctionDef> function;
  std::string name, alias;
  std::vector<std::string> names;
};

struct Module {
  Block body;
};

}  // namespace ow::tool_flow::interp::ast
