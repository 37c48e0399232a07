kalvo_test(service_tests
  SOURCES ${KALVO_TEST_DIR}/Md5Test.cpp ${KALVO_TEST_DIR}/CriptStringTest.cpp
          ${KALVO_TEST_DIR}/ByteStringsTest.cpp ${KALVO_TEST_DIR}/SettingsIniTest.cpp
          ${KALVO_TEST_DIR}/OpenSequenceTest.cpp ${KALVO_TEST_DIR}/PlacementTest.cpp
          ${KALVO_TEST_DIR}/LogTest.cpp
  LIBS service)
