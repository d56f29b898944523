;; Grows its one-page memory by 8191 pages (to exactly 512 MiB) when given no
;; argument, else by 9599 (to 600 MiB); writes memory.grow's answer to stdout.
(module
  (import "wasi_snapshot_preview1" "args_sizes_get" (func $args_sizes_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (func (export "_start")
    (drop (call $args_sizes_get (i32.const 0) (i32.const 4)))
    (i32.store (i32.const 16)
      (memory.grow (select (i32.const 8191) (i32.const 9599) (i32.eq (i32.load (i32.const 0)) (i32.const 1)))))
    (i32.store (i32.const 0) (i32.const 16))
    (i32.store (i32.const 4) (i32.const 4))
    (drop (call $fd_write (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8)))))
