# The remote-access integrations against the fake remote-control programs of
# tests/fixtures/remote. They end the user's leftover server processes by name, so no two of
# them (nor the end-to-end run) go side by side.
add_executable(remote_fake ${PROJECT_SOURCE_DIR}/tests/fixtures/remote/FakeRemote.cpp)
target_compile_options(remote_fake PRIVATE ${KALVO_WARNINGS})

kalvo_test(remote_tests
  SOURCES ${KALVO_TEST_DIR}/RemoteTest.cpp ${KALVO_TEST_DIR}/RemoteFixture.cpp
  LIBS support agentserver_fixture
  LABELS threads
  PROPERTIES RESOURCE_LOCK remote_programs)
add_dependencies(remote_tests remote_fake)
target_compile_definitions(remote_tests PRIVATE REMOTE_FAKE="$<TARGET_FILE:remote_fake>")

kalvo_qt_test(remote_window_tests
  SOURCES ${KALVO_TEST_DIR}/RemoteWindowsTest.cpp ${KALVO_TEST_DIR}/RemoteFixture.cpp
          ${KALVO_TEST_DIR}/RemoteMainFrmTest.cpp
  LIBS windows agentserver_fixture
  TIMEOUT 180
  PROPERTIES RESOURCE_LOCK remote_programs)
if(TARGET remote_window_tests)
  add_dependencies(remote_window_tests remote_fake)
  target_compile_definitions(remote_window_tests PRIVATE REMOTE_FAKE="$<TARGET_FILE:remote_fake>")
endif()

# The program binary under Xvfb with the fakes in its working folder.
if(TARGET windows)
  kalvo_test(remote_program_tests
    SOURCES ${KALVO_TEST_DIR}/RemoteProgramTest.cpp
    LIBS xvfbsupport agentserver_fixture service platform
    LABELS windows xvfb
    TIMEOUT 300
    PROPERTIES RESOURCE_LOCK remote_programs)
  add_dependencies(remote_program_tests kalvo3 remote_fake)
  target_compile_definitions(remote_program_tests PRIVATE KALVO3_BINARY="$<TARGET_FILE:kalvo3>"
                             REMOTE_FAKE="$<TARGET_FILE:remote_fake>")
endif()
