# The emulator's instruction decoder on arbitrary code: it reads nothing outside the bytes given,
# and what it finds in a block agrees with what it finds instruction by instruction.
quorvel_fuzzer(instruction_check ${CMAKE_CURRENT_LIST_DIR}/emu/InstructionCheckFuzzer.cpp
               ${PROJECT_SOURCE_DIR}/emu/InstructionCheck.cpp)
target_include_directories(fuzz_instruction_check PRIVATE ${PROJECT_SOURCE_DIR})
