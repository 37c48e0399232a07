# The incoming-call window over the program's modal windows, clicked through the window
# system so that the clicks meet the modality check.
if(NOT TARGET windows)
  return()
endif()
kalvo_qt_test(windows_ring_tests
  SOURCES ${KALVO_TEST_DIR}/RingOverModalTest.cpp
  LIBS windows)

# The same over the program binary under Xvfb with openbox: a phone's call answered with a
# pointer click while the settings window or the message box waits, heard both ways.
kalvo_test(windows_ring_e2e_tests
  SOURCES ${KALVO_TEST_DIR}/RingOverModalProgramTest.cpp
  LIBS xvfbsupport agentserver_fixture service platform
  LABELS windows xvfb
  TIMEOUT 300
  # Real-time sound on both ends: a machine busy with other tests would drop packets.
  PROPERTIES RUN_SERIAL TRUE)
add_dependencies(windows_ring_e2e_tests kalvo3 sipcall)
target_compile_definitions(windows_ring_e2e_tests PRIVATE KALVO3_BINARY="$<TARGET_FILE:kalvo3>"
  SIPCALL_BINARY="$<TARGET_FILE:sipcall>")
