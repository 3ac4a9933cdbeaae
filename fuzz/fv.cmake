# The volume reader on arbitrary images: every volume, file and section found is walked and the
# bytes it points at are copied, so an offset outside the input trips AddressSanitizer.
quorvel_fuzzer(image_reader ${CMAKE_CURRENT_LIST_DIR}/fv/ImageReaderFuzzer.cpp)
target_link_libraries(fuzz_image_reader PRIVATE quorvel_fv)
