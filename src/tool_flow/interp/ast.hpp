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
  set,        // `items`
  unary,      // `op`, `a`
  binary,     // `op`, `a`, `b`
  boolean,    // `op` (and_/or_), `items`
  compare,    // `items` (operands), `ops`
  call,       // `a` (callee), `items` (positional, then keyword values), `keywords` (names of the last ones)
  attribute,  // `a`, `name`
  subscript,  // `a`, `b` (index, or a slice expression)
  slice,      // `a`, `b`, `c` (lower, upper, step; each may be null)
  conditional,  // `a` (value if true), `b` (test), `c` (value if false)
  lambda,     // `function` (its body one `return` of the expression)
  // A comprehension runs, as in Python, as a function of its own called with the first
  // iterable (evaluated outside): `comprehension` is that call (`a` the first iterable,
  // `function`), `comprehension_loop` the function's body (`name` "list" or "dict", `a` the
  // element or key, `b` the value, `fors`; the first clause iterates the parameter ".0").
  comprehension,
  comprehension_loop,
  starred,    // `a`: `*a` in a call or display (`name` "**" for `**a`)
  walrus,     // `name` := `a`
  fstring,    // `items`: str constants and `formatted` fields, joined
  formatted,  // `a` (the value), `name` (conversion: "", "r", "s" or "a"), `b` (the format, an fstring; may be null)
};

struct FunctionDef;

struct ComprehensionFor {
  std::unique_ptr<struct Expr> target, iter;
  std::vector<std::unique_ptr<struct Expr>> conditions;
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
  std::shared_ptr<FunctionDef> function;
  std::vector<ComprehensionFor> fors;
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
  std::vector<std::string> params;  // positional, then `kwonly` keyword-only ones
  std::vector<ExprPtr> defaults;  // for the last positional params
  std::size_t kwonly = 0;
  std::vector<ExprPtr> kw_defaults;  // one per keyword-only param; null where it has none
  std::string varargs, varkw;        // `*args`, `**kwargs` (empty when absent)
  std::vector<std::string> locals;  // names the body assigns (its local variables)
  std::vector<std::string> nonlocals;  // names declared `nonlocal`: the enclosing call's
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
  del,        // `targets`
  nonlocal,   // `names`
  import_from,  // `name` (module), `names` (what it imports), `aliases` (the names bound)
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
  std::vector<std::string> aliases;
};

struct Module {
  Block body;
};

}  // namespace ow::tool_flow::interp::ast
