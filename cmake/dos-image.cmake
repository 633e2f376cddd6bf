# Turns a program of the DOS build into an MZ executable: linked with the
# start-up code by platform/dos/dos.ld (which writes the MZ header and
# checks the segment budget), copied out as the bare image, and checked
# for instructions that a 386 does not have.
find_program(TV_DOS_OBJCOPY NAMES objcopy REQUIRED)
find_program(TV_DOS_OBJDUMP NAMES objdump REQUIRED)

set(TV_DOS_STACK_SIZE 1024 CACHE STRING "Bytes of stack in the DOS program")

function(tv_dos_image target)
  set(script ${PROJECT_SOURCE_DIR}/platform/dos/dos.ld)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:tvdos_startup>)
  target_link_options(${target} PRIVATE
    -T ${script} -Wl,--gc-sections -Wl,--defsym=TV_STACK_SIZE=${TV_DOS_STACK_SIZE}
    -Wl,-Map=$<TARGET_FILE:${target}>.map)
  set_target_properties(${target} PROPERTIES SUFFIX ".elf" LINK_DEPENDS ${script})
  set(exe ${CMAKE_CURRENT_BINARY_DIR}/${target}.exe)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${TV_DOS_OBJCOPY} -O binary $<TARGET_FILE:${target}> ${exe}
    COMMAND ${CMAKE_COMMAND} -DELF=$<TARGET_FILE:${target}> -DEXE=${exe} -DOBJDUMP=${TV_DOS_OBJDUMP}
            -P ${PROJECT_SOURCE_DIR}/cmake/dos-check.cmake
    BYPRODUCTS ${exe}
    VERBATIM)
endfunction()
