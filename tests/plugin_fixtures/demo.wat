;; A small plugin guest: one memory, a tool export and a hook export. The declaration
;; sections are appended by add_sections.py; wat2wasm writes none of them.
(module
  (memory (export "memory") 1)
  (func (export "echo") (result i32)
    i32.const 0)
  (func (export "ostrawind_hook_session_start") (result i32)
    i32.const 0)
  (data (i32.const 16) "demo plugin"))
