/* Layout of the DOS program: an MZ executable with no relocations.
 *
 *   file offset 0     the 32-byte MZ header, written here from the layout
 *   file offset 32    the code, linked at offset 0 of its own segment (CS)
 *   then              the data segment (DS = ES = SS = CS plus the code's
 *                     paragraphs): read-only and initialised data from the
 *                     file, then .bss (with the 60,000-byte heap) and the
 *                     stack in memory that DOS adds behind the image
 *
 * DOS is asked for exactly the memory the data segment needs: the minimum
 * and maximum extra paragraphs are equal. The segment budget is checked
 * below, at link time: DOSBox does not enforce segment limits, a 386 does.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

/* The stack: the deepest run that tests/dos/run.sh measures (about 510
 * bytes, over every upgrade, fatal error, break, fault and recovery that it
 * runs) and about 500 bytes for the interrupt handlers of the BIOS, DOS and
 * resident programs, which run on it too: the 1,024 bytes of the original
 * program. */
TV_STACK_SIZE = DEFINED(TV_STACK_SIZE) ? TV_STACK_SIZE : 1024;

MZ_HEADER_SIZE = 32;

SECTIONS
{
  .mzheader 0 : AT(0)
  {
    SHORT(0x5A4D)                                   /* "MZ" */
    SHORT(__image_size % 512)                       /* bytes in the last page */
    SHORT((__image_size + 511) / 512)               /* pages of 512 bytes */
    SHORT(0)                                        /* relocations */
    SHORT(MZ_HEADER_SIZE / 16)                      /* header paragraphs */
    SHORT(__extra_paragraphs)                       /* minimum extra memory */
    SHORT(__extra_paragraphs)                       /* maximum extra memory */
    SHORT(__code_paragraphs)                        /* SS, from the module's start */
    SHORT(tv_stack_top)                             /* SP */
    SHORT(0)                                        /* checksum, unused */
    SHORT(_start)                                   /* IP */
    SHORT(0)                                        /* CS, from the module's start */
    SHORT(0x1C)                                     /* relocation table (empty) */
    SHORT(0)                                        /* overlay number */
    . = MZ_HEADER_SIZE;
  }

  .text 0 : AT(MZ_HEADER_SIZE)
  {
    KEEP(*(.text.start))
    *(.text .text.*)
  }
  __code_size = SIZEOF(.text);
  __code_paragraphs = (__code_size + 15) / 16;
  __data_file_offset = MZ_HEADER_SIZE + __code_paragraphs * 16;

  /* Nothing lies at DS:0, where its address would equal a null pointer. */
  .data 0 : AT(__data_file_offset)
  {
    LONG(0)
    *(.rodata .rodata.*)
    *(.data .data.*)
    __constructors_start = .;
    KEEP(*(.init_array .init_array.* .ctors .ctors.*))
    __constructors_end = .;
    . = ALIGN(2);
  }
  __image_size = __data_file_offset + SIZEOF(.data);

  .bss (NOLOAD) : ALIGN(16)
  {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    __bss_end = .;
  }

  .stack (NOLOAD) : ALIGN(16)
  {
    tv_stack_bottom = .;
    . += TV_STACK_SIZE;
    tv_stack_top = .;
  }
  __data_end = .;
  __extra_paragraphs = (__data_end - SIZEOF(.data) + 15) / 16;

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.fini_array*) *(.dtors*) }
}

ASSERT(__code_size <= 0x10000, "the code is larger than its 64 KiB segment")
ASSERT(__data_end <= 0xFFF0, "static data, heap and stack are larger than the 64 KiB data segment")
ASSERT(__constructors_end == __constructors_start, "no static constructors: nothing would run them")
