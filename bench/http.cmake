# HTTP server: requests per second of a short handler over keep-alive loopback connections.
add_executable(http_server_bench ${CMAKE_CURRENT_LIST_DIR}/http_server_bench.cpp)
target_link_libraries(http_server_bench PRIVATE orvane_platform)
add_dependencies(bench http_server_bench)
