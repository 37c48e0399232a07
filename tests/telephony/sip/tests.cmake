kalvo_test(telephony_socket_tests
  SOURCES ${KALVO_TEST_DIR}/SocketTest.cpp
  LIBS telephony
  LABELS threads)
