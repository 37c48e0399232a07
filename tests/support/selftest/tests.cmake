kalvo_test(test_support_tests
  SOURCES ${KALVO_TEST_DIR}/FreePortTest.cpp ${KALVO_TEST_DIR}/SoundServerTest.cpp)
