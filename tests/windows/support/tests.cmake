# The support card with its call button, against the stand-in agent server, and the
# incoming-call window with its ring on the WAV-file sound devices.
if(NOT TARGET windows)
  return()
endif()
kalvo_qt_test(windows_support_tests
  SOURCES ${KALVO_TEST_DIR}/SupportFrameTest.cpp ${KALVO_TEST_DIR}/RefuseAcceptCallTest.cpp
  LIBS windows agentserver_fixture)
