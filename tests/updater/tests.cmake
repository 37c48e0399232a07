# The self-updater against PHP's built-in server. The program's own update runs in a
# stand-in of the program's start, which replaces itself with a program recording its
# arguments.
add_executable(updater_probe ${KALVO_TEST_DIR}/UpdateProbe.cpp)
target_link_libraries(updater_probe PRIVATE support)
target_compile_options(updater_probe PRIVATE ${KALVO_WARNINGS})
add_executable(updater_recorder ${KALVO_TEST_DIR}/ArgsRecorder.cpp)
# Only the updater's header: the stand-in stays as small as a program is quick to serve.
target_include_directories(updater_recorder PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(updater_recorder PRIVATE ${KALVO_WARNINGS})
target_compile_definitions(updater_recorder PRIVATE RECORDER_VERSION="3.0.0.22")
# Preloaded into a started program: its restart fails as where the system refuses it. No
# sanitizer flags: the program's own runtime serves it.
add_library(updater_exec_fails SHARED ${KALVO_TEST_DIR}/ExecFailsShim.c)
set_target_properties(updater_exec_fails PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS ""
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
target_compile_options(updater_exec_fails PRIVATE ${KALVO_WARNINGS})
# A shared library, which a careless publisher might serve as the program.
add_library(updater_library SHARED ${KALVO_TEST_DIR}/SharedLibrary.cpp)

kalvo_test(updater_tests
  SOURCES ${KALVO_TEST_DIR}/UpdaterTest.cpp
  LIBS support
  TIMEOUT 300)
add_dependencies(updater_tests updater_probe updater_recorder updater_library updater_exec_fails)
target_compile_definitions(updater_tests PRIVATE
  UPDATER_LIBRARY="$<TARGET_FILE:updater_library>")

kalvo_qt_test(updater_window_tests
  SOURCES ${KALVO_TEST_DIR}/UpdateFrmTest.cpp
  LIBS windows)

# The real program under Xvfb.
if(TARGET windows)
  kalvo_test(updater_program_tests
    SOURCES ${KALVO_TEST_DIR}/UpdateProgramTest.cpp
    LIBS xvfbsupport agentserver_fixture support service platform
    LABELS windows xvfb
    TIMEOUT 300
    # A login starts the remote-control program, which the remote-access tests count among the
    # user's processes.
    PROPERTIES RESOURCE_LOCK remote_programs)
  add_dependencies(updater_program_tests kalvo3 updater_library updater_exec_fails remote_fake)
  target_compile_definitions(updater_program_tests PRIVATE KALVO3_BINARY="$<TARGET_FILE:kalvo3>"
    KALVO_VERSION="${PROJECT_VERSION}" UPDATER_LIBRARY="$<TARGET_FILE:updater_library>"
    REMOTE_FAKE="$<TARGET_FILE:remote_fake>")
endif()
