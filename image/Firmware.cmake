# How the firmware image is built: the compiler, linker and flags for x86-64 UEFI, shared by the
# image build (image/CMakeLists.txt), its tests (tests/image) and any other firmware module built
# the same way. The settings are internal cache entries, so they are seen from every directory
# whichever includes this first.
include_guard(GLOBAL)

find_program(QUORVEL_FW_CXX NAMES clang++-14 REQUIRED)
find_program(QUORVEL_FW_CC NAMES clang-14 REQUIRED)
find_program(QUORVEL_FW_LIB NAMES llvm-lib-14 llvm-lib REQUIRED)
find_program(QUORVEL_FW_LINK NAMES lld-link-14 lld-link REQUIRED)
find_program(QUORVEL_FW_OBJDUMP NAMES llvm-objdump-14 llvm-objdump REQUIRED)
find_program(QUORVEL_FW_LLVM_LINK NAMES llvm-link-14 llvm-link REQUIRED)
find_program(QUORVEL_FW_OPT NAMES opt-14 opt REQUIRED)
find_program(QUORVEL_FW_NM NAMES llvm-nm-14 llvm-nm REQUIRED)

# Freestanding module code for the UEFI calling convention and PE/COFF, with the host build's
# module flags, so warnings are the same on both. -Os without the vectorizers: widening byte loops
# into SSE code (MemFill grew to half a kilobyte) buys nothing in code that runs once per boot, and
# measured on this module it beats -Oz on both size and stack depth. -nostdlibinc leaves only the
# compiler's own <stdint.h>/<stddef.h>. Every function gets its own section, so the link drops
# what nothing calls and every direct call in an object carries a relocation (the stack report
# reads them); no jump tables, so every indirect branch is a real call through a pointer and no
# table data sits in code; -fstack-usage gives the frame sizes.
set(QUORVEL_FIRMWARE_CXX_FLAGS
  --target=x86_64-unknown-windows -std=c++20 ${QUORVEL_MODULE_FLAGS} -nostdinc++ -nostdlibinc
  -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-unwind-tables
  -mno-red-zone -fno-stack-protector -mno-stack-arg-probe -Os -fno-vectorize -fno-slp-vectorize
  -ffunction-sections -fdata-sections -fno-jump-tables -fstack-usage
  CACHE INTERNAL "Compiler flags of firmware module code")

# C sources (a platform's modules, the C test module) get the same flags less the C++ ones.
set(fw_c_flags ${QUORVEL_FIRMWARE_CXX_FLAGS})
list(REMOVE_ITEM fw_c_flags -std=c++20 -nostdinc++ -fno-rtti -fno-exceptions -fno-threadsafe-statics)
set(QUORVEL_FIRMWARE_C_FLAGS -std=c11 ${fw_c_flags}
  CACHE INTERNAL "Compiler flags of firmware C code")

# The routines behind the compiler's memcpy/memset calls must not be turned into such calls.
set(QUORVEL_FIRMWARE_NO_BUILTIN_SOURCES
  ${PROJECT_SOURCE_DIR}/pei/BaseMemory.cpp
  ${PROJECT_SOURCE_DIR}/backend/x64/CompilerIntrinsics.cpp
  CACHE INTERNAL "Firmware sources compiled with -fno-builtin")

# A PEIM: EFI boot service driver subsystem, no C runtime, relocatable from base 0. Section and
# file alignment are equal (32) so the image in flash is the image in memory and can run in place
# before memory is installed; /driver is what lld-link wants for an alignment below a page. A
# zero time stamp keeps the build reproducible without the debug directory /Brepro adds (nothing
# in flash reads one, and the TE form would carry it along). /WX turns linker warnings into
# errors; an undefined symbol is always an error (never /force).
set(QUORVEL_FIRMWARE_LINK_FLAGS
  /driver /subsystem:efi_boot_service_driver /entry:_ModuleEntryPoint /nodefaultlib /base:0
  /align:16 /filealign:16 /opt:ref /opt:icf /timestamp:0 /WX
  CACHE INTERNAL "Linker flags of firmware modules")

set(QUORVEL_FIRMWARE_DIR ${PROJECT_BINARY_DIR}/image CACHE INTERNAL "Where the firmware image is built")

# Compiles one source for the firmware into OBJECT (with OBJECT's .su beside it).
function(quorvel_firmware_object source object)
  set(compiler ${QUORVEL_FW_CXX})
  set(flags ${QUORVEL_FIRMWARE_CXX_FLAGS})
  if(source MATCHES "\\.c$")
    set(compiler ${QUORVEL_FW_CC})
    set(flags ${QUORVEL_FIRMWARE_C_FLAGS})
  endif()
  set(extra)
  if(source IN_LIST QUORVEL_FIRMWARE_NO_BUILTIN_SOURCES)
    set(extra -fno-builtin)
  endif()
  cmake_path(REPLACE_EXTENSION object LAST_ONLY .su OUTPUT_VARIABLE su)
  cmake_path(REPLACE_EXTENSION object LAST_ONLY .d OUTPUT_VARIABLE dep)
  cmake_path(GET object PARENT_PATH dir)
  file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${source})
  add_custom_command(OUTPUT ${object}
    BYPRODUCTS ${su}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${su}
    COMMAND ${compiler} ${flags} ${extra} -I${PROJECT_SOURCE_DIR}
            -MD -MF ${dep} -c ${source} -o ${object}
    # An object without functions gets no .su; an empty one keeps the build from redoing it.
    COMMAND ${CMAKE_COMMAND} -E touch ${su}
    DEPENDS ${source}
    DEPFILE ${dep}
    COMMENT "Firmware: compiling ${shown}"
    VERBATIM)
endfunction()

# Link-time optimisation. Each source becomes LLVM bitcode at -Oz (the size attribute travels with
# every function into the link step); quorvel_firmware_lto_object then merges the bitcode, runs the
# whole-program pipeline and generates ONE native object, with its .su, from the result. That
# object is what lld-link links, so the gate's object checks and the stack report read exactly the
# code in the image, not per-source objects the optimiser has since inlined or dropped.
set(QUORVEL_FIRMWARE_LTO_CXX_FLAGS
  --target=x86_64-unknown-windows -std=c++20 ${QUORVEL_MODULE_FLAGS} -nostdinc++ -nostdlibinc
  -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-unwind-tables
  -mno-red-zone -fno-stack-protector -mno-stack-arg-probe -Oz -fno-vectorize -fno-slp-vectorize
  -fno-jump-tables -flto
  CACHE INTERNAL "Compiler flags of firmware module code that goes through link-time optimisation")

# Extra options for opt in the link-time step, to tune the whole-program pipeline. The inline
# threshold replaces -Oz's tiny one: measured on this module, 100 gave the smallest image and a
# shallower channel stack (the engine keeps more of its helpers inline and its frame shrinks);
# thresholds from 60 to 225 all beat the default. A phi folding threshold of 0 keeps short
# branches as branches rather than both sides computed and a select taken (48 bytes fewer).
# Measure again when the engine changes.
set(QUORVEL_FIRMWARE_LTO_OPT_FLAGS "-inline-threshold=100;-phi-node-folding-threshold=0" CACHE STRING
  "Extra opt options of the firmware's link-time step, separated by ';'")

# Compiles one source for the firmware into BITCODE (LLVM IR for the link-time step).
function(quorvel_firmware_bitcode source bitcode)
  set(extra)
  if(source IN_LIST QUORVEL_FIRMWARE_NO_BUILTIN_SOURCES)
    set(extra -fno-builtin)
  endif()
  cmake_path(REPLACE_EXTENSION bitcode LAST_ONLY .d OUTPUT_VARIABLE dep)
  cmake_path(GET bitcode PARENT_PATH dir)
  file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${source})
  add_custom_command(OUTPUT ${bitcode}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${QUORVEL_FW_CXX} ${QUORVEL_FIRMWARE_LTO_CXX_FLAGS} ${extra} -I${PROJECT_SOURCE_DIR}
            -MD -MF ${dep} -c ${source} -o ${bitcode}
    DEPENDS ${source}
    DEPFILE ${dep}
    COMMENT "Firmware: compiling ${shown} to bitcode"
    VERBATIM)
endfunction()

# quorvel_firmware_lto_object(<object> BITCODE <bc>... NATIVE <obj>...)
# The link-time step: merges the bitcode files, keeps public only _ModuleEntryPoint and what the
# NATIVE objects (linked beside it, kept out of the optimiser) call, optimises the whole program at
# -Oz and generates <object> and its .su. See image/LinkTimeStep.cmake.
function(quorvel_firmware_lto_object object)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "BITCODE;NATIVE")
  string(REPLACE ";" "|" bitcode "${arg_BITCODE}")
  string(REPLACE ";" "|" native "${arg_NATIVE}")
  string(REPLACE ";" "|" tuning "${QUORVEL_FIRMWARE_LTO_OPT_FLAGS}")
  cmake_path(REPLACE_EXTENSION object LAST_ONLY .su OUTPUT_VARIABLE su)
  cmake_path(GET object FILENAME shown)
  add_custom_command(OUTPUT ${object}
    BYPRODUCTS ${su}
    COMMAND ${CMAKE_COMMAND} -DLLVM_LINK=${QUORVEL_FW_LLVM_LINK} -DOPT=${QUORVEL_FW_OPT}
            -DNM=${QUORVEL_FW_NM} -DCXX=${QUORVEL_FW_CXX} -DOBJECT=${object}
            -DBITCODE=${bitcode} -DNATIVE=${native} -DTUNING=${tuning}
            -P ${PROJECT_SOURCE_DIR}/image/LinkTimeStep.cmake
    DEPENDS ${arg_BITCODE} ${arg_NATIVE} ${PROJECT_SOURCE_DIR}/image/LinkTimeStep.cmake
    COMMENT "Firmware: link-time optimisation into ${shown}"
    VERBATIM)
endfunction()
