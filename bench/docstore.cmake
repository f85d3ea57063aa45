# Document store: filtered and unfiltered top-10 queries from 1,000 to 300,000 records beside a
# plain scan of the same embeddings, and opening a folder of documents.
orvane_bench(docstore_bench ${CMAKE_CURRENT_LIST_DIR}/docstore_bench.cpp orvane_database orvane_platform)
