# The session's supervision in-process against the stand-in agent server and kamailio: SIP
# server away and back, keep-alive, refused credentials, the registration check, log-out
# during the login, a second start, the end by a signal, repeated log-outs, and the network
# going away inside a namespace of the test's own (root only; skipped elsewhere).
if(NOT TARGET windows)
  return()
endif()
kalvo_qt_test(windows_session_tests
  SOURCES ${KALVO_TEST_DIR}/SessionTest.cpp ${KALVO_TEST_DIR}/SessionEndTest.cpp
  LIBS windows agentserver_fixture
  TIMEOUT 240)
