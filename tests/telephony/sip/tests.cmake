kalvo_test(telephony_socket_tests
  SOURCES ${KALVO_TEST_DIR}/SocketTest.cpp
  LIBS telephony
  LABELS threads)

kalvo_test(telephony_sip_tests
  SOURCES ${KALVO_TEST_DIR}/SipHarness.cpp ${KALVO_TEST_DIR}/SipWireTest.cpp
          ${KALVO_TEST_DIR}/SipParseTest.cpp ${KALVO_TEST_DIR}/SipTortureTest.cpp
          ${KALVO_TEST_DIR}/SipAgentTest.cpp
  LIBS telephony)

kalvo_test(telephony_sipp_tests
  SOURCES ${KALVO_TEST_DIR}/SipHarness.cpp ${KALVO_TEST_DIR}/SippRegisterTest.cpp
          ${KALVO_TEST_DIR}/SippIncomingTest.cpp ${KALVO_TEST_DIR}/SippOutgoingTest.cpp
  LIBS telephony
  TIMEOUT 60)

kalvo_test(telephony_sip_thread_tests
  SOURCES ${KALVO_TEST_DIR}/SipHarness.cpp ${KALVO_TEST_DIR}/SipThreadTest.cpp
  LIBS telephony
  LABELS threads
  TIMEOUT 120)

kalvo_test(telephony_sipcall_tests
  SOURCES ${KALVO_TEST_DIR}/SipHarness.cpp ${KALVO_TEST_DIR}/SipcallTest.cpp
  LIBS telephony)
add_dependencies(telephony_sipcall_tests sipcall)
