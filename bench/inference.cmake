# Inference service: the time one generation adds over a bare HTTP request to the same loopback peer.
orvane_bench(inference_overhead_bench ${CMAKE_CURRENT_LIST_DIR}/inference_overhead_bench.cpp orvane_inference orvane_test_support)
