# The format engine under arbitrary formats, argument slots and buffer sizes.
quorvel_fuzzer(format ${CMAKE_CURRENT_LIST_DIR}/print/FormatFuzzer.cpp)
target_link_libraries(fuzz_format PRIVATE quorvel_print)
