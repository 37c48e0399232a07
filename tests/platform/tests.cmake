kalvo_test(platform_tests
  SOURCES ${KALVO_TEST_DIR}/CodePageTest.cpp ${KALVO_TEST_DIR}/MainThreadTest.cpp
          ${KALVO_TEST_DIR}/ClockTest.cpp ${KALVO_TEST_DIR}/ConnectivityTest.cpp
  LIBS platform)
