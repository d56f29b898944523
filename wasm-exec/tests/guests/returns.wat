;; A WASI command whose _start simply returns.
(module
  (memory (export "memory") 1)
  (func (export "_start")))
