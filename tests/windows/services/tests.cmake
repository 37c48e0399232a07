# The services column: sorting, validity, panels, selection, and the list kept in step with
# the stand-in agent server's USERAUTH.
if(NOT TARGET windows)
  return()
endif()
kalvo_qt_test(windows_services_tests
  SOURCES ${KALVO_TEST_DIR}/ServicesGridTest.cpp
  LIBS windows agentserver_fixture)
