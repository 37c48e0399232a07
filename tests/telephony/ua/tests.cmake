# The console call driver against real SIP peers: sipp as the server, kamailio as registrar
# and proxy with a sipp caller or baresip as the far end. Built once the driver exists.
if(TARGET sipcall)
  kalvo_test(telephony_ua_peer_tests
    SOURCES ${KALVO_TEST_DIR}/SipServerTest.cpp ${KALVO_TEST_DIR}/SipProxyTest.cpp
            ${KALVO_TEST_DIR}/SipPhoneTest.cpp
    LIBS platform
    TIMEOUT 60)
  target_compile_definitions(telephony_ua_peer_tests PRIVATE SIPCALL_PATH="$<TARGET_FILE:sipcall>")
  add_dependencies(telephony_ua_peer_tests sipcall)
endif()
