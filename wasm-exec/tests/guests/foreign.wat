;; Imports something the sandbox does not offer.
(module
  (import "env" "escape" (func $escape))
  (memory (export "memory") 1)
  (func (export "_start") (call $escape)))
