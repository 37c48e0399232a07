add_library(media_testutil STATIC ${KALVO_TEST_DIR}/MediaTestUtil.cpp)
target_link_libraries(media_testutil PUBLIC testsupport)
target_compile_options(media_testutil PRIVATE ${KALVO_WARNINGS})

kalvo_test(media_packet_tests
  SOURCES ${KALVO_TEST_DIR}/MediaPacketTest.cpp
  LIBS telephony media_testutil)

kalvo_test(media_socket_tests
  SOURCES ${KALVO_TEST_DIR}/RTPSocketTest.cpp
  LIBS telephony media_testutil
  LABELS threads)

kalvo_test(media_stun_tests
  SOURCES ${KALVO_TEST_DIR}/STUNTest.cpp
  LIBS telephony media_testutil
  LABELS threads)

kalvo_test(media_wire_tests
  SOURCES ${KALVO_TEST_DIR}/WireTest.cpp
  LIBS telephony media_testutil)
add_dependencies(media_stun_tests sipcall)

kalvo_test(media_nat_tests
  SOURCES ${KALVO_TEST_DIR}/NATTest.cpp
  LIBS telephony media_testutil)
