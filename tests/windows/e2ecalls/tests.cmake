# Calls from the windows of the program binary under Xvfb, driven by pointer clicks: sipp as
# the specialist and as the caller through kamailio, the stand-in agent server, WAV-file sound.
if(NOT TARGET windows)
  return()
endif()
kalvo_test(windows_e2ecalls_tests
  SOURCES ${KALVO_TEST_DIR}/ProgramCallsTest.cpp
  LIBS xvfbsupport agentserver_fixture service telephony platform PkgConfig::KALVO_SPANDSP ${KALVO_TEST_GSM}
  LABELS windows
  TIMEOUT 600
  # Real-time sound on both ends: a machine busy with other tests would drop packets.
  PROPERTIES RUN_SERIAL TRUE)
add_dependencies(windows_e2ecalls_tests kalvo3 sipcall)
target_compile_definitions(windows_e2ecalls_tests PRIVATE KALVO3_BINARY="$<TARGET_FILE:kalvo3>"
  SIPCALL_BINARY="$<TARGET_FILE:sipcall>")
