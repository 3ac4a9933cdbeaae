# The GUID HOB walk over arbitrary, well-formed HOB lists that end at a guard page.
quorvel_fuzzer(hob_walk ${CMAKE_CURRENT_LIST_DIR}/pei/HobWalkFuzz.cpp)
target_link_libraries(fuzz_hob_walk PRIVATE quorvel_pei quorvel_backend_host)
