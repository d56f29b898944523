;; Writes 100 bytes to stdout, then 10 more; then writes to stderr the errno
;; and count of each write (four i32s).
(module
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (func $write (param $fd i32) (param $ptr i32) (param $len i32) (param $out i32)
    (i32.store (i32.const 0) (local.get $ptr))
    (i32.store (i32.const 4) (local.get $len))
    (i32.store (i32.const 8) (i32.const 0))
    (i32.store (local.get $out) (call $fd_write (local.get $fd) (i32.const 0) (i32.const 1) (i32.const 8)))
    (i32.store (i32.add (local.get $out) (i32.const 4)) (i32.load (i32.const 8))))
  (func (export "_start")
    (memory.fill (i32.const 1024) (i32.const 65) (i32.const 110))
    (call $write (i32.const 1) (i32.const 1024) (i32.const 100) (i32.const 64))
    (call $write (i32.const 1) (i32.const 1024) (i32.const 10) (i32.const 72))
    (call $write (i32.const 2) (i32.const 64) (i32.const 16) (i32.const 80))))
