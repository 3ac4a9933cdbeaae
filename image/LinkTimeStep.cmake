# The firmware image's link-time step, run as `cmake -P` by quorvel_firmware_lto_object
# (image/Firmware.cmake):
#
#   -DLLVM_LINK= -DOPT= -DNM= -DCXX=  the tools
#   -DOBJECT=  the native object to write (its .su beside it)
#   -DBITCODE= the module's bitcode files, separated by '|'
#   -DNATIVE=  objects linked beside it without the optimiser, separated by '|'
#   -DTUNING=  extra opt options, separated by '|' (QUORVEL_FIRMWARE_LTO_OPT_FLAGS)
#
# 1. llvm-link merges the bitcode into one module.
# 2. Everything becomes internal except _ModuleEntryPoint and the symbols the native objects call
#    (MemCopy and MemFill behind the compiler's memcpy/memset), so the optimiser sees the whole
#    program: it inlines across sources and drops what the entry point cannot reach.
# 3. opt runs the whole-program pipeline at -Oz, the vectorisers off (widened byte loops only grow
#    code that runs once per boot).
# 4. clang generates the native object from the optimised module alone (no further IR passes),
#    one section per function and datum and with -fstack-usage, as for per-source objects.
#    The machine outliner turns instruction runs repeated across the program into shared
#    functions of their own (each in its own section, so the stack report sees their calls).
#    Block placement by the extended travelling-salesman layout and tail merging of blocks
#    from two instructions on lay the code out with fewer jumps (measured: 20 bytes fewer).
foreach(var LLVM_LINK OPT NM CXX OBJECT BITCODE)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "LinkTimeStep.cmake: -D${var}= is required")
  endif()
endforeach()
string(REPLACE "|" ";" bitcode "${BITCODE}")
string(REPLACE "|" ";" native "${NATIVE}")
string(REPLACE "|" ";" tuning "${TUNING}")
cmake_path(REMOVE_EXTENSION OBJECT LAST_ONLY OUTPUT_VARIABLE stem)

execute_process(COMMAND ${LLVM_LINK} ${bitcode} -o ${stem}.linked.bc COMMAND_ERROR_IS_FATAL ANY)

set(keep "_ModuleEntryPoint\n")
if(native)
  execute_process(COMMAND ${NM} --undefined-only --format=just-symbols ${native}
                  OUTPUT_VARIABLE undefined COMMAND_ERROR_IS_FATAL ANY)
  string(APPEND keep "${undefined}")
endif()
file(WRITE ${stem}.public.txt "${keep}")

execute_process(COMMAND ${OPT} "-passes=internalize,lto<Oz>"
                        -internalize-public-api-file=${stem}.public.txt
                        -vectorize-loops=false -vectorize-slp=false ${tuning}
                        ${stem}.linked.bc -o ${stem}.opt.bc
                COMMAND_ERROR_IS_FATAL ANY)

execute_process(COMMAND ${CXX} --target=x86_64-unknown-windows -Oz -Werror -c -x ir
                        -Xclang -disable-llvm-passes -ffunction-sections -fdata-sections
                        -fstack-usage -mllvm -enable-machine-outliner -mllvm -machine-outliner-reruns=3
                        -mllvm -enable-ext-tsp-block-placement -mllvm -tail-merge-size=2
                        ${stem}.opt.bc -o ${OBJECT}
                COMMAND_ERROR_IS_FATAL ANY)
