kalvo_bench(bench_worker_stop SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/worker_stop_bench.cpp LIBS service)
