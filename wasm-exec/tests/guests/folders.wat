;; Fd 3 is a read-only folder holding "in.txt", fd 4 a writable one. Tries to
;; create "new.txt" in fd 3, creates "out/copy.txt" in fd 4 with in.txt's
;; bytes, then writes to stdout the errno of each step (six i32s).
(module
  (import "wasi_snapshot_preview1" "path_open"
    (func $path_open (param i32 i32 i32 i32 i32 i64 i64 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "path_create_directory" (func $mkdir (param i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_read" (func $fd_read (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 256) "new.txt")
  (data (i32.const 272) "in.txt")
  (data (i32.const 288) "out")
  (data (i32.const 304) "out/copy.txt")
  (func (export "_start")
    ;; create in the read-only folder: O_CREAT, write rights
    (i32.store (i32.const 512)
      (call $path_open (i32.const 3) (i32.const 0) (i32.const 256) (i32.const 7) (i32.const 1)
        (i64.const 64) (i64.const 0) (i32.const 0) (i32.const 600)))
    ;; open in.txt for reading
    (i32.store (i32.const 516)
      (call $path_open (i32.const 3) (i32.const 0) (i32.const 272) (i32.const 6) (i32.const 0)
        (i64.const 2) (i64.const 0) (i32.const 0) (i32.const 604)))
    (i32.store (i32.const 0) (i32.const 1024))
    (i32.store (i32.const 4) (i32.const 4096))
    (i32.store (i32.const 520) (call $fd_read (i32.load (i32.const 604)) (i32.const 0) (i32.const 1) (i32.const 8)))
    (i32.store (i32.const 524) (call $mkdir (i32.const 4) (i32.const 288) (i32.const 3)))
    (i32.store (i32.const 528)
      (call $path_open (i32.const 4) (i32.const 0) (i32.const 304) (i32.const 12) (i32.const 1)
        (i64.const 64) (i64.const 0) (i32.const 0) (i32.const 608)))
    (i32.store (i32.const 4) (i32.load (i32.const 8)))
    (i32.store (i32.const 532) (call $fd_write (i32.load (i32.const 608)) (i32.const 0) (i32.const 1) (i32.const 12)))
    (i32.store (i32.const 0) (i32.const 512))
    (i32.store (i32.const 4) (i32.const 24))
    (drop (call $fd_write (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8)))))
