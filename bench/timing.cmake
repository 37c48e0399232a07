kalvo_bench(bench_timing SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/timing_bench.cpp LIBS telephony)
