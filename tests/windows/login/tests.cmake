# The login window in-process against the stand-in agent server.
if(NOT TARGET windows)
  return()
endif()
kalvo_qt_test(windows_login_tests
  SOURCES ${KALVO_TEST_DIR}/LoginTest.cpp ${KALVO_TEST_DIR}/PlacementTest.cpp
  LIBS windows agentserver_fixture)
