;; A stub checker: reads all of standard input, then refuses with a sentence
;; naming its entry word and how many bytes it read: {"refused":"docx 12"}.
(module
  (import "wasi_snapshot_preview1" "args_sizes_get" (func $args_sizes_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "args_get" (func $args_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_read" (func $fd_read (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 2)
  (data (i32.const 256) "{\"refused\":\"")
  (data (i32.const 272) "\"}")
  (func $strlen (param $p i32) (result i32)
    (local $n i32)
    (block $done
      (loop $more
        (br_if $done (i32.eqz (i32.load8_u (i32.add (local.get $p) (local.get $n)))))
        (local.set $n (i32.add (local.get $n) (i32.const 1)))
        (br $more)))
    (local.get $n))
  ;; Writes the decimal digits of $v at 400 and answers their count.
  (func $decimal (param $v i32) (result i32)
    (local $n i32) (local $i i32) (local $t i32)
    (local.set $t (local.get $v))
    (loop $count
      (local.set $n (i32.add (local.get $n) (i32.const 1)))
      (local.set $t (i32.div_u (local.get $t) (i32.const 10)))
      (br_if $count (local.get $t)))
    (local.set $i (local.get $n))
    (loop $digits
      (local.set $i (i32.sub (local.get $i) (i32.const 1)))
      (i32.store8 (i32.add (i32.const 400) (local.get $i))
        (i32.add (i32.const 48) (i32.rem_u (local.get $v) (i32.const 10))))
      (local.set $v (i32.div_u (local.get $v) (i32.const 10)))
      (br_if $digits (local.get $i)))
    (local.get $n))
  (func (export "_start")
    (local $total i32) (local $arg i32)
    (block $eof
      (loop $more
        (i32.store (i32.const 0) (i32.const 65536))
        (i32.store (i32.const 4) (i32.const 65536))
        (br_if $eof (call $fd_read (i32.const 0) (i32.const 0) (i32.const 1) (i32.const 8)))
        (br_if $eof (i32.eqz (i32.load (i32.const 8))))
        (local.set $total (i32.add (local.get $total) (i32.load (i32.const 8))))
        (br $more)))
    (drop (call $args_sizes_get (i32.const 16) (i32.const 20)))
    (drop (call $args_get (i32.const 512) (i32.const 1024)))
    (local.set $arg (i32.load (i32.const 516)))
    (i32.store8 (i32.add (local.get $arg) (call $strlen (local.get $arg))) (i32.const 32))
    ;; iovecs: prefix, "entry ", digits, suffix
    (i32.store (i32.const 32) (i32.const 256))
    (i32.store (i32.const 36) (i32.const 12))
    (i32.store (i32.const 40) (local.get $arg))
    (i32.store (i32.const 44) (i32.add (call $strlen (local.get $arg)) (i32.const 0)))
    (i32.store (i32.const 48) (i32.const 400))
    (i32.store (i32.const 52) (call $decimal (local.get $total)))
    (i32.store (i32.const 56) (i32.const 272))
    (i32.store (i32.const 60) (i32.const 2))
    (drop (call $fd_write (i32.const 1) (i32.const 32) (i32.const 4) (i32.const 8)))))
