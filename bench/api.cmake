# API server: GET /api/v1/health over keep-alive loopback connections through the whole middleware chain.
orvane_bench(api_bench ${CMAKE_CURRENT_LIST_DIR}/api_bench.cpp orvane_api orvane_test_support)
