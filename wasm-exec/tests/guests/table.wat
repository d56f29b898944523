;; Grows its table by the given number of elements.
(module
  (table $t 1 funcref)
  (func (export "grow_table") (param $n i32) (result i32)
    (table.grow $t (ref.null func) (local.get $n))))
