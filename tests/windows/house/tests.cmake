# The windows' house: the hand-off, the dispatch guard, timers, the sound channel and the
# message window in-process; the program binary under Xvfb.
if(NOT TARGET windows)
  return()
endif()
kalvo_qt_test(windows_house_tests
  SOURCES ${KALVO_TEST_DIR}/HandOffTest.cpp ${KALVO_TEST_DIR}/TimerTest.cpp
          ${KALVO_TEST_DIR}/SmsTest.cpp ${KALVO_TEST_DIR}/SoundChannelTest.cpp
  LIBS windows)

kalvo_test(windows_program_tests
  SOURCES ${KALVO_TEST_DIR}/ProgramTest.cpp
  LIBS xvfbsupport
  LABELS windows xvfb
  TIMEOUT 180)
add_dependencies(windows_program_tests kalvo3)
target_compile_definitions(windows_program_tests PRIVATE KALVO3_BINARY="$<TARGET_FILE:kalvo3>")
