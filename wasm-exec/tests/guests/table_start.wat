;; Asks its table to grow past ten million elements, then by one; writes both answers.
(module
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (table $t 1 funcref)
  (func (export "_start")
    (i32.store (i32.const 16) (table.grow $t (ref.null func) (i32.const 10000000)))
    (i32.store (i32.const 20) (table.grow $t (ref.null func) (i32.const 1)))
    (i32.store (i32.const 0) (i32.const 16))
    (i32.store (i32.const 4) (i32.const 8))
    (drop (call $fd_write (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8)))))
