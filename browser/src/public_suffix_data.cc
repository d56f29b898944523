// The Public Suffix List in libpsl's compact form, taken into the program
// when it is built so that the sites it gives never depend on what the
// machine it runs on has installed. Kept out of unity batches: the
// assembler block must appear once.
#include <cstddef>

#ifndef QM_PUBLIC_SUFFIX_DAFSA
#error "QM_PUBLIC_SUFFIX_DAFSA names the list file"
#endif

#define QM_STRINGIFY_INNER(x) #x
#define QM_STRINGIFY(x) QM_STRINGIFY_INNER(x)

__asm__(".section .rodata\n"
        ".global qm_public_suffix_dafsa\n"
        ".type qm_public_suffix_dafsa, @object\n"
        ".balign 16\n"
        "qm_public_suffix_dafsa:\n"
        ".incbin \"" QM_STRINGIFY(QM_PUBLIC_SUFFIX_DAFSA) "\"\n"
        ".global qm_public_suffix_dafsa_end\n"
        "qm_public_suffix_dafsa_end:\n"
        ".previous\n");
