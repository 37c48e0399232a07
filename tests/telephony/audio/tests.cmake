pkg_check_modules(KALVO_SPANDSP REQUIRED IMPORTED_TARGET spandsp)
kalvo_test(audio_coding_tests
  SOURCES ${KALVO_TEST_DIR}/CodingTest.cpp
  LIBS telephony PkgConfig::KALVO_SPANDSP)
kalvo_test(audio_path_tests
  SOURCES ${KALVO_TEST_DIR}/PcmaPathTest.cpp
  LIBS telephony PkgConfig::KALVO_SPANDSP
  LABELS threads)
