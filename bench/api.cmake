# API server: signed-in requests, the agent list and a health flood on the built program,
# each beside nginx serving the same bytes (when nginx is installed).
orvane_bench(api_bench ${CMAKE_CURRENT_LIST_DIR}/api_bench.cpp orvane_database orvane_platform orvane_test_support)
target_compile_definitions(api_bench PRIVATE ORVANE_BINARY="$<TARGET_FILE:orvane>")
add_dependencies(api_bench orvane)
