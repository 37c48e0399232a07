# The main window in-process: the login road against the stand-in agent server and kamailio,
# with the other windows as recorders on its hooks; and the windows bound together as the
# program binds them, placing a call to the stand-in's demo specialist.
if(NOT TARGET windows)
  return()
endif()
kalvo_qt_test(windows_mainwin_tests
  SOURCES ${KALVO_TEST_DIR}/MainFrmTest.cpp ${KALVO_TEST_DIR}/CallRoadTest.cpp
  LIBS windows agentserver_fixture
  TIMEOUT 180)
if(TARGET sipcall)
  add_dependencies(windows_mainwin_tests sipcall)
endif()
