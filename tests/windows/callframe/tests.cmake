# The call frame and the floating call window, in-process against the stand-in agent server.
if(NOT TARGET windows)
  return()
endif()
kalvo_qt_test(windows_callframe_tests
  SOURCES ${KALVO_TEST_DIR}/CallFrameTest.cpp ${KALVO_TEST_DIR}/ButtonTest.cpp
  LIBS windows agentserver_fixture)

# The floating window on two screens: the offscreen platform with a primary screen of
# 1024x768 and a shorter one of 800x600 to its right.
kalvo_qt_test(windows_callframe_screens_tests
  SOURCES ${KALVO_TEST_DIR}/ButtonScreensTest.cpp
  LIBS windows agentserver_fixture
  PROPERTIES ENVIRONMENT_MODIFICATION
    "QT_QPA_PLATFORM=set:offscreen:configfile=${KALVO_TEST_DIR}/two-screens.json")
