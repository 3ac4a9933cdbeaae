# The volume reader on arbitrary images: every volume, file and section found is walked and the
# bytes it points at are copied, so an offset outside the input trips AddressSanitizer.
quorvel_fuzzer(image_reader ${CMAKE_CURRENT_LIST_DIR}/fv/ImageReaderFuzzer.cpp)
target_link_libraries(fuzz_image_reader PRIVATE quorvel_fv)

# The editor on arbitrary images and files: refused, or a same-size image whose edited volume the
# reader finds sound, whose bytes outside it are unchanged, and whose changed bytes were free to
# change (erased, a pad header, a deleted file, the file taken out).
quorvel_fuzzer(editor ${CMAKE_CURRENT_LIST_DIR}/fv/EditorFuzzer.cpp)
target_link_libraries(fuzz_editor PRIVATE quorvel_fv)

# Dependency expressions: arbitrary byte code decoded and evaluated, arbitrary text compiled, each
# round trip giving the same bytes.
quorvel_fuzzer(depex ${CMAKE_CURRENT_LIST_DIR}/fv/DepexFuzzer.cpp)
target_link_libraries(fuzz_depex PRIVATE quorvel_fv)
