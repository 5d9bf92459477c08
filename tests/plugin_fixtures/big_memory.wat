;; A module asking for more memory than a plugin may have.
(module
  (memory (export "memory") 2000)
  (func (export "echo") (result i32) (i32.const 0)))
