/* Tiny-model DOS program: one segment, code from 100h, then data, then
   .bss, then a small near heap, then the stack. The program keeps only
   that much of its memory block; the rest stays with DOS to be asked for
   as far memory. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

STACK_SIZE = 0x1000;
HEAP_SIZE = 0x800;

SECTIONS
{
  __psp_tail = 0x80;          /* command tail: length, text, CR */
  . = 0x100;
  .text : {
    *(.text.entry)
    *(.text.startup .text.startup.*)
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
  ASSERT(SIZEOF(.init_array) == 0, "static constructors are not run")
  .bss (NOLOAD) : {
    . = ALIGN(2);
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(2);
    __bss_end = .;
  }
  __heap_end = __bss_end + HEAP_SIZE;
  __stack_top = __heap_end + STACK_SIZE;
  __prog_paras = (__stack_top + 15) / 16;
  ASSERT(__stack_top <= 0xFFF0, "program, data, heap and stack do not fit in 64 KiB")
  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.rel.*) }
}
