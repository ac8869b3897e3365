// The built-in list, data/hosts.txt, as one constant byte sequence. The path
// comes from the build (TARVO_BUILTIN_LIST), which also makes this object
// depend on the file so that a new list is picked up.
#if defined(__APPLE__)
#define SYMBOL(name) _##name
        .section __TEXT,__const
#else
#define SYMBOL(name) name
        .section .rodata
#endif
        .globl SYMBOL(tarvo_builtin_list)
        .globl SYMBOL(tarvo_builtin_list_end)
        .balign 16
SYMBOL(tarvo_builtin_list):
        .incbin TARVO_BUILTIN_LIST
SYMBOL(tarvo_builtin_list_end):
        .byte 0

#if defined(__ELF__)
        .section .note.GNU-stack,"",%progbits
#endif
