;; A stub checker that grows its memory to the 512 MiB cap and touches every
;; page of it, then refuses with "grown"; when the growth is refused it traps.
(module
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "{\"refused\":\"grown\"}")
  (func (export "_start")
    (local $at i32)
    (if (i32.eq (memory.grow (i32.const 8191)) (i32.const -1))
      (then (unreachable)))
    (local.set $at (i32.const 65536))
    (block $done
      (loop $touch
        (br_if $done (i32.ge_u (local.get $at) (i32.const 0x20000000)))
        (i32.store8 (local.get $at) (i32.const 1))
        (local.set $at (i32.add (local.get $at) (i32.const 4096)))
        (br $touch)))
    ;; One iovec at 0: the answer's 19 bytes at 16.
    (i32.store (i32.const 0) (i32.const 16))
    (i32.store (i32.const 4) (i32.const 19))
    (drop (call $fd_write (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8)))))
