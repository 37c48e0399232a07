# The main window in-process: the login road against the stand-in agent server and kamailio,
# with the other windows as recorders on its hooks.
if(NOT TARGET windows)
  return()
endif()
kalvo_qt_test(windows_mainwin_tests
  SOURCES ${KALVO_TEST_DIR}/MainFrmTest.cpp
  LIBS windows agentserver_fixture
  TIMEOUT 180)
