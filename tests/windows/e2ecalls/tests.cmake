# Calls from the windows of the program binary under Xvfb, driven by pointer clicks: sipp as
# the specialist and as the caller through kamailio, the stand-in agent server, WAV-file sound
# and the real sound backend on a PulseAudio server of the test's own.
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
# What the program's sound backend lists, told by the backend itself and by ALSA.
add_executable(windows_e2ecalls_sound_devices ${KALVO_TEST_DIR}/SoundDevicesCheck.cpp)
target_link_libraries(windows_e2ecalls_sound_devices PRIVATE platform PkgConfig::KALVO_ALSA)
target_compile_options(windows_e2ecalls_sound_devices PRIVATE ${KALVO_WARNINGS})
add_dependencies(windows_e2ecalls_tests kalvo3 sipcall windows_e2ecalls_sound_devices)
target_compile_definitions(windows_e2ecalls_tests PRIVATE KALVO3_BINARY="$<TARGET_FILE:kalvo3>"
  SIPCALL_BINARY="$<TARGET_FILE:sipcall>"
  SOUND_DEVICES_BINARY="$<TARGET_FILE:windows_e2ecalls_sound_devices>")

# The measure those calls are judged by, on signals made here.
kalvo_test(windows_e2ecalls_measure_tests
  SOURCES ${KALVO_TEST_DIR}/RoundTripHeardTest.cpp
  LIBS telephony PkgConfig::KALVO_SPANDSP ${KALVO_TEST_GSM})
