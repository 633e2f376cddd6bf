# BRKKEY: stays resident and makes F12 a Ctrl-Break, which DOSBox cannot
# send from the keyboard itself. It hooks the keyboard interrupt (09h);
# F12's make code is taken from the keyboard and does what the BIOS does
# for Ctrl-Break: the break flag in the BIOS data area set, a word 0000h
# put into the keyboard buffer (so that a waiting key read returns), and
# int 1Bh raised. Every other key goes on to the BIOS as before.
        .code16
        .section .note.GNU-stack, "", @progbits
        .section .text.start, "ax"
        .globl  _start
_start:
        jmp     install

        .set    BreakScan, 0x58         # F12, make code
        .set    BiosData, 0x40
        .set    BufferHead, 0x1A
        .set    BufferTail, 0x1C
        .set    BreakFlag, 0x71
        .set    BufferStart, 0x80
        .set    BufferEnd, 0x82

old_vector:
        .word   0, 0

keyboard:
        pushw   %ax
        inb     $0x60, %al
        cmpb    $BreakScan, %al
        je      1f
        popw    %ax
        ljmpw   *%cs:old_vector
1:      inb     $0x61, %al              # the key taken: acknowledge it
        orb     $0x80, %al
        outb    %al, $0x61
        andb    $0x7F, %al
        outb    %al, $0x61
        movb    $0x20, %al              # end of interrupt
        outb    %al, $0x20
        pushw   %ds
        pushw   %bx
        pushw   %si
        movw    $BiosData, %ax
        movw    %ax, %ds
        orb     $0x80, BreakFlag
        movw    BufferTail, %bx
        leaw    2(%bx), %si
        cmpw    BufferEnd, %si
        jb      2f
        movw    BufferStart, %si
2:      cmpw    BufferHead, %si
        je      3f                      # full: the break is raised all the same
        movw    $0, (%bx)
        movw    %si, BufferTail
3:      popw    %si
        popw    %bx
        popw    %ds
        sti
        int     $0x1B
        popw    %ax
        iretw

# Everything from here on is given back to DOS when the tool stays.
install:
        movw    $0x3509, %ax            # the vector as it is
        int     $0x21
        movw    %bx, old_vector
        movw    %es, old_vector + 2
        movw    $0x2509, %ax            # ours, DS:DX
        movw    $keyboard, %dx
        int     $0x21
        movw    $(install + 15), %dx    # keep the PSP and the code above
        shrw    $4, %dx
        movw    $0x3100, %ax            # stay resident, exit code 0
        int     $0x21
