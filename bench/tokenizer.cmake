# Tokenizer throughput and a token counter for comparing counts from the shell.
orvane_bench(tokenizer_bench ${CMAKE_CURRENT_SOURCE_DIR}/tokenizer_bench.cpp orvane_platform)
target_compile_definitions(tokenizer_bench PRIVATE
  ORVANE_BENCH_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data")
orvane_bench(tokencount ${CMAKE_CURRENT_SOURCE_DIR}/tokencount.cpp orvane_platform)
