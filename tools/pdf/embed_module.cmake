# Writes OUT, a C++ source whose object carries the file MODULE (the PDF
# module) as the bytes between qm_pdf_module_image and
# qm_pdf_module_image_end. The module's digest is in the text, so that a
# compiler cache that sees only the source still tells one module from
# another.
file(SHA256 "${MODULE}" digest)
set(text "// Generated from ${MODULE} (SHA-256 ${digest}).
__asm__(\".section .rodata\\n\"
        \".balign 64\\n\"
        \".globl qm_pdf_module_image\\n\"
        \".hidden qm_pdf_module_image\\n\"
        \"qm_pdf_module_image:\\n\"
        \".incbin \\\"${MODULE}\\\"\\n\"
        \".globl qm_pdf_module_image_end\\n\"
        \".hidden qm_pdf_module_image_end\\n\"
        \"qm_pdf_module_image_end:\\n\"
        \".previous\\n\");
")
file(WRITE "${OUT}" "${text}")
