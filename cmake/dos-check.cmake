# Checks a linked DOS program (cmake -P): its code has no instruction that
# a 386 lacks (LLVM emits bswap, a 486 instruction, for byte swaps even
# under -march=i386), and reports how much of the two 64 KiB segments it
# uses. The segment limits themselves are checked by the linker script.
#   -DELF=the linked program  -DEXE=its MZ image  -DOBJDUMP=GNU objdump
execute_process(COMMAND ${OBJDUMP} -d -j .text -M i8086 --no-show-raw-insn ${ELF}
                OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "objdump could not disassemble ${ELF}")
endif()
# 486 and later: byte swap, atomic exchanges, cache and TLB control,
# conditional moves, CPU identification, time stamps, model registers.
set(newer "bswap|cmpxchg|xadd|invd|wbinvd|invlpg|cmov[a-z]*|cpuid|rdtsc|rdmsr|wrmsr|sysenter|fcomi|fucomi")
string(REGEX MATCHALL "\n[ ]*[0-9a-f]+:[ \t]+(${newer})[ \t\n][^\n]*" found "${listing}")
if(found)
  string(REPLACE ";" "" found "${found}")
  message(FATAL_ERROR "${ELF} has instructions that a 386 does not have:${found}")
endif()

execute_process(COMMAND ${OBJDUMP} -h ${ELF} OUTPUT_VARIABLE sections)
foreach(section text data bss stack)
  if(sections MATCHES "\\.${section}[ ]+([0-9a-f]+)")
    math(EXPR size_${section} "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT DECIMAL)
  else()
    set(size_${section} 0)
  endif()
endforeach()
math(EXPR data_segment "${size_data} + ${size_bss} + ${size_stack}")
file(SIZE ${EXE} image)
get_filename_component(name ${EXE} NAME)
message(STATUS "${name}: ${image} bytes; code ${size_text} of 65536; data segment ${data_segment} of 65536 "
               "(data ${size_data}, bss and heap ${size_bss}, stack ${size_stack})")
