;; As memory_pages, with a start function: its instance is made when its
;; call arrives, with the module's own memory.
(module
  (import "wasi_snapshot_preview1" "proc_exit" (func $proc_exit (param i32)))
  (memory (export "memory") 1)
  (global $started (mut i32) (i32.const 0))
  (func $start (global.set $started (i32.const 1)))
  (start $start)
  (func (export "_start")
    (local $found i32)
    (local.set $found (i32.load (i32.const 64)))
    (i32.store (i32.const 64) (i32.const 1))
    (call $proc_exit (i32.add (memory.size) (i32.mul (local.get $found) (i32.const 1000))))))
