kalvo_qt_test(windows_controls_tests
  SOURCES ${KALVO_TEST_DIR}/GridTest.cpp
  LIBS windows)
