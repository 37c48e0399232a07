# The main window's call handling: its rules in-process, and whole calls with the real SIP
# client against sipp and kamailio, the stand-in agent server and WAV-file sound.
if(NOT TARGET windows)
  return()
endif()
kalvo_qt_test(windows_calls_tests
  SOURCES ${KALVO_TEST_DIR}/CallsUnitTest.cpp
  LIBS windows)
kalvo_qt_test(windows_calls_peer_tests
  SOURCES ${KALVO_TEST_DIR}/CallsSippTest.cpp
  LIBS windows agentserver_fixture media_testutil PkgConfig::KALVO_SPANDSP ${KALVO_TEST_GSM}
  TIMEOUT 120)
