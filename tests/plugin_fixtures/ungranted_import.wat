;; A module that imports a host function its plugin was not granted.
(module
  (import "extism:host/user" "ostrawind_plugin_shell_exec" (func $shell (param i64) (result i64)))
  (memory (export "memory") 1)
  (func (export "run") (result i32)
    (drop (call $shell (i64.const 0)))
    (i32.const 0)))
