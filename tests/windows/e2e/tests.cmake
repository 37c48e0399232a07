# The program binary under Xvfb against the stand-in agent server and kamailio.
if(NOT TARGET windows)
  return()
endif()
kalvo_test(windows_e2e_tests
  SOURCES ${KALVO_TEST_DIR}/ProgramLoginTest.cpp ${KALVO_TEST_DIR}/RunCommandTest.cpp
          ${KALVO_TEST_DIR}/OfflineStartTest.cpp ${KALVO_TEST_DIR}/ProgramLocaleTest.cpp
          ${KALVO_TEST_DIR}/MaximizedExitTest.cpp
  LIBS xvfbsupport agentserver_fixture service platform xcb
  LABELS windows xvfb
  TIMEOUT 300)
add_dependencies(windows_e2e_tests kalvo3)
target_compile_definitions(windows_e2e_tests PRIVATE KALVO3_BINARY="$<TARGET_FILE:kalvo3>")
if(TARGET sipcall)
  add_dependencies(windows_e2e_tests sipcall)
endif()
