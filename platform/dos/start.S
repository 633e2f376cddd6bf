# Start-up of the DOS program and its interrupt handlers, in the 16-bit
# code that the C++ compiler makes with -m16: .code16gcc, 32-bit operations
# with size prefixes, addresses below 64 KiB.
#
# DOS jumps here with CS:IP and SS:SP from the MZ header (dos.ld): CS the
# code segment, SS the data segment just above the code, SP the top of the
# stack, and DS = ES = the program segment prefix.
        .code16gcc
        .section .note.GNU-stack, "", @progbits
        .section .text.start, "ax"
        .globl  _start
_start:
        movw    %ds, %bx                # the PSP, kept until .bss is clear
        movw    %ss, %ax
        movw    %ax, %ds                # one data segment: DS = ES = SS,
        movw    %ax, %es                # the compiled code relies on it
        movw    %ax, %cs:data_segment   # for the interrupt handlers
        movzwl  %sp, %esp               # locals are addressed through ESP
        cld
        # DOS does not clear the memory behind the image. The string
        # instructions take EDI and ECX here, whose upper halves DOS leaves
        # as they were, so both are set whole. Four bytes a step, which
        # costs a fourth of one byte a step: .bss starts on 16 bytes, and
        # the at most 3 bytes cleared past its end are the stack's, which
        # is painted next.
        movl    $__bss_start, %edi
        movl    $__bss_end + 3, %ecx
        subl    %edi, %ecx
        shrl    $2, %ecx
        xorl    %eax, %eax
        rep stosl
        # The stack is painted, so its untouched part can be measured; it
        # starts and ends on 16 bytes.
        movl    $tv_stack_bottom, %edi
        movl    %esp, %ecx
        subl    %edi, %ecx
        shrl    $2, %ecx
        movl    $0xA5A5A5A5, %eax
        rep stosl
        movw    %bx, tv_psp_segment
        # main(argc, argv), the words of the command tail: handed over in
        # EAX and EDX and on the stack alike, so that main finds them
        # whether the compiler passes arguments in registers (-mregparm)
        # or on the stack.
        calll   tv_split_command_tail
        movl    $tv_argv, %edx
        pushl   %edx
        pushl   %eax
        calll   main
        movb    $0x4C, %ah              # main does not return; if it did,
        int     $0x21                   # its result would end the program

# int 23h (Ctrl-C, from DOS) and int 1Bh (Ctrl-Break, from the BIOS): the
# request is noted and served at the next key wait or console write.
        .globl  tv_on_break
tv_on_break:
        pushw   %ds
        movw    %cs:data_segment, %ds
        movb    $1, tv_break_requested
        popw    %ds
        iretw

# int 24h, a critical error (a missing or write-protected disk): "fail",
# so the DOS call returns an error that the program reports as usual.
        .globl  tv_on_critical_error
tv_on_critical_error:
        movb    $3, %al
        iretw

data_segment:
        .word   0
