# The fuzz harness of tvx_export's reader: part of the test suite (which
# replays damaged variants of a trace); with TVX_FUZZ (clang) also built as a
# libFuzzer program, tvx_export_fuzz.
target_sources(tvx_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/export_fuzz_run.cpp)
if(TVX_FUZZ)
  add_executable(tvx_export_fuzz ${CMAKE_CURRENT_LIST_DIR}/export_fuzz_main.cpp ${CMAKE_CURRENT_LIST_DIR}/export_fuzz_run.cpp)
  target_link_libraries(tvx_export_fuzz PRIVATE tvx_tools_common)
  target_link_options(tvx_export_fuzz PRIVATE -fsanitize=fuzzer)
  set_target_properties(tvx_export_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
