# Document store: filtered top-10 queries and opening a folder of documents.
orvane_bench(docstore_bench ${CMAKE_CURRENT_LIST_DIR}/docstore_bench.cpp orvane_database orvane_platform)
