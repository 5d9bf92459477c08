;; A module with one of each section a toolchain writes (imports, table, globals, start,
;; elements, data count, code, data), so the declaration scanner is shown to pass over all of them.
(module
  (import "extism:host/env" "input_length" (func $input_length (result i64)))
  (type $unary (func (param i32) (result i32)))
  (table 2 funcref)
  (memory 1)
  (global $counter (mut i32) (i32.const 0))
  (func $init (global.set $counter (i32.const 1)))
  (func $double (type $unary) (i32.mul (local.get 0) (i32.const 2)))
  (func $copy (memory.copy (i32.const 0) (i32.const 8) (i32.const 4)))
  (func (export "length") (result i64) (call $input_length))
  (start $init)
  (elem (i32.const 0) $double $copy)
  (data $passive "passive")
  (data (i32.const 8) "abcd")
  (export "memory" (memory 0)))
