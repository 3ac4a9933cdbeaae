# The entry-marker scan and the bracketed-GUID parse on arbitrary texts that end at a guard page.
quorvel_fuzzer(markers ${CMAKE_CURRENT_LIST_DIR}/channel/MarkersFuzz.cpp)
target_include_directories(fuzz_markers PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(fuzz_markers PRIVATE quorvel_progress)
# The channel's record decision: a format it skips never formats to a text with a marker.
quorvel_fuzzer(record_decision ${CMAKE_CURRENT_LIST_DIR}/channel/RecordDecisionFuzz.cpp)
target_link_libraries(fuzz_record_decision PRIVATE quorvel_channel)
