# Terminal WebSocket: a shell's output rate and the keystroke-to-echo time, against the built program.
orvane_bench(terminal_bench ${CMAKE_CURRENT_LIST_DIR}/terminal_bench.cpp orvane_platform orvane_test_support)
if(TARGET plugin_terminals)
  add_dependencies(terminal_bench orvane plugin_terminals)
endif()
target_compile_definitions(terminal_bench PRIVATE ORVANE_BINARY="$<TARGET_FILE:orvane>"
  ZELVIX_FIXTURES="${CMAKE_BINARY_DIR}/tests/zelvix/fixtures")
