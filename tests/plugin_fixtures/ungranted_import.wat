;; A module that imports the shell host function; it instantiates only for a plugin granted the
;; shell capability, and then returns the host function's answer as its output.
(module
  (import "extism:host/user" "ostrawind_plugin_shell_exec" (func $shell (param i64) (result i64)))
  (import "extism:host/env" "length" (func $length (param i64) (result i64)))
  (import "extism:host/env" "output_set" (func $output_set (param i64 i64)))
  (memory (export "memory") 1)
  (func (export "run") (result i32)
    (local $answer i64)
    (local.set $answer (call $shell (i64.const 0)))
    (call $output_set (local.get $answer) (call $length (local.get $answer)))
    (i32.const 0)))
