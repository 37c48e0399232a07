kalvo_qt_test(windows_controls_tests
  SOURCES ${KALVO_TEST_DIR}/GridTest.cpp ${KALVO_TEST_DIR}/ImageButtonsTest.cpp
          ${KALVO_TEST_DIR}/UserBoxTest.cpp ${KALVO_TEST_DIR}/FramesTest.cpp
          ${KALVO_TEST_DIR}/ImageListTest.cpp
  LIBS windows)
