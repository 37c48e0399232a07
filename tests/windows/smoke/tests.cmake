kalvo_qt_test(windows_smoke_tests
  SOURCES ${KALVO_TEST_DIR}/SmokeTest.cpp
  LIBS windows)
