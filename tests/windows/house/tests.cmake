# The windows' house: the hand-off, the dispatch guard, timers, the sound channel and the
# message window in-process; the message window and the program binary under Xvfb.
if(NOT TARGET windows)
  return()
endif()
kalvo_qt_test(windows_house_tests
  SOURCES ${KALVO_TEST_DIR}/HandOffTest.cpp ${KALVO_TEST_DIR}/TimerTest.cpp
          ${KALVO_TEST_DIR}/SmsTest.cpp ${KALVO_TEST_DIR}/SoundChannelTest.cpp
  LIBS windows)

# The message window opened from a worker, in a program of the tests' own.
add_executable(message_window_program ${KALVO_TEST_DIR}/MessageWindowProgram.cpp)
set_target_properties(message_window_program PROPERTIES AUTOMOC ON)
target_link_libraries(message_window_program PRIVATE windows)
target_compile_options(message_window_program PRIVATE ${KALVO_WARNINGS})

kalvo_test(windows_program_tests
  SOURCES ${KALVO_TEST_DIR}/ProgramTest.cpp
  LIBS xvfbsupport service platform
  LABELS windows xvfb
  TIMEOUT 180)
add_dependencies(windows_program_tests message_window_program kalvo3)
target_compile_definitions(windows_program_tests PRIVATE
  MESSAGE_WINDOW_PROGRAM="$<TARGET_FILE:message_window_program>"
  KALVO3_BINARY="$<TARGET_FILE:kalvo3>")
