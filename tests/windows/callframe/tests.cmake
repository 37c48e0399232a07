# The call frame and the floating call window, in-process against the stand-in agent server.
if(NOT TARGET windows)
  return()
endif()
kalvo_qt_test(windows_callframe_tests
  SOURCES ${KALVO_TEST_DIR}/CallFrameTest.cpp ${KALVO_TEST_DIR}/ButtonTest.cpp
  LIBS windows agentserver_fixture)
