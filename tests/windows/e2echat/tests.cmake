# The conversation in the program binary under Xvfb against the stand-in agent server.
if(NOT TARGET windows)
  return()
endif()
kalvo_test(windows_e2echat_tests
  SOURCES ${KALVO_TEST_DIR}/ProgramConversationTest.cpp
  LIBS xvfbsupport agentserver_fixture service platform
  LABELS windows xvfb
  TIMEOUT 300)
add_dependencies(windows_e2echat_tests kalvo3)
target_compile_definitions(windows_e2echat_tests PRIVATE KALVO3_BINARY="$<TARGET_FILE:kalvo3>")
