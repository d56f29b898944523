;; Never ends on its own.
(module
  (memory (export "memory") 1)
  (func (export "_start")
    (loop $again (br $again))))
