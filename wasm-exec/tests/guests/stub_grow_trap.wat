;; A stub checker whose growth past 512 MiB is refused, and which then traps.
(module
  (memory (export "memory") 1)
  (func (export "_start")
    (drop (memory.grow (i32.const 9000)))
    (unreachable)))
