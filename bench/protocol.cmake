kalvo_bench(bench_protocol SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/protocol_bench.cpp LIBS service)
target_compile_definitions(bench_protocol PRIVATE KALVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
