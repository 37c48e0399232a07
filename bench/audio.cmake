pkg_check_modules(KALVO_BENCH_SPANDSP REQUIRED IMPORTED_TARGET spandsp)
find_library(KALVO_BENCH_GSM gsm REQUIRED)
kalvo_bench(audio_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/AudioBench.cpp
  LIBS telephony PkgConfig::KALVO_BENCH_SPANDSP ${KALVO_BENCH_GSM})
