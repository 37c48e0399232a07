# The local stand-in service of scripts/standin, run on free ports with the console call
# driver as client. Built once the driver exists.
if(TARGET sipcall)
  kalvo_test(standin_tests
    SOURCES ${KALVO_TEST_DIR}/StandinTest.cpp
    LIBS service platform
    TIMEOUT 180)
  add_dependencies(standin_tests sipcall)
endif()
