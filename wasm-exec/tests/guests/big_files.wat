;; Fd 3 is a writable, collected folder. Writes eight files of 16 MiB each
;; ("f0" to "f7"), 64 KiB at a time from the second page of memory.
(module
  (import "wasi_snapshot_preview1" "path_open"
    (func $path_open (param i32 i32 i32 i32 i32 i64 i64 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_close" (func $fd_close (param i32) (result i32)))
  (memory (export "memory") 2)
  (data (i32.const 256) "f0")
  (func (export "_start")
    (local $file i32)
    (local $chunk i32)
    (i32.store (i32.const 0) (i32.const 65536))
    (i32.store (i32.const 4) (i32.const 65536))
    (block $done
      (loop $files
        (br_if $done (i32.eq (local.get $file) (i32.const 8)))
        (i32.store8 (i32.const 257) (i32.add (i32.const 48) (local.get $file)))
        ;; create it, with the right to write
        (drop (call $path_open (i32.const 3) (i32.const 0) (i32.const 256) (i32.const 2) (i32.const 1)
          (i64.const 64) (i64.const 0) (i32.const 0) (i32.const 600)))
        (local.set $chunk (i32.const 0))
        (block $full
          (loop $write
            (br_if $full (i32.eq (local.get $chunk) (i32.const 256)))
            (drop (call $fd_write (i32.load (i32.const 600)) (i32.const 0) (i32.const 1) (i32.const 8)))
            (local.set $chunk (i32.add (local.get $chunk) (i32.const 1)))
            (br $write)))
        (drop (call $fd_close (i32.load (i32.const 600))))
        (local.set $file (i32.add (local.get $file) (i32.const 1)))
        (br $files)))))
