if(COMMAND kalvo_qt_test)
  kalvo_qt_test(resources_tests
    SOURCES ${KALVO_TEST_DIR}/ResourcesTest.cpp ${KALVO_TEST_DIR}/SkinTest.cpp
    LIBS windows)
endif()
