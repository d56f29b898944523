;; Exits with the memory's size in pages, plus 1000 when it finds the mark an
;; earlier instance left at address 64 (a fresh instance never does).
(module
  (import "wasi_snapshot_preview1" "proc_exit" (func $proc_exit (param i32)))
  (memory (export "memory") 1)
  (func (export "_start")
    (local $found i32)
    (local.set $found (i32.load (i32.const 64)))
    (i32.store (i32.const 64) (i32.const 1))
    (call $proc_exit (i32.add (memory.size) (i32.mul (local.get $found) (i32.const 1000))))))
