// The one source of the target that owns the tests' precompiled header
// (cmake/Quenmoor.cmake, qm_test_pch_target): it only has to exist.
