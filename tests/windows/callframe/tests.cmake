# The call frame and the floating call window, in-process against the stand-in agent server.
if(NOT TARGET windows)
  return()
endif()
kalvo_qt_test(windows_callframe_tests
  SOURCES ${KALVO_TEST_DIR}/CallFrameTest.cpp ${KALVO_TEST_DIR}/ButtonTest.cpp
  LIBS windows agentserver_fixture)

# The floating window on two screens: the offscreen platform with a primary screen of
# 1024x768 and a shorter one of 800x600 to its right.
kalvo_qt_test(windows_callframe_screens_tests
  SOURCES ${KALVO_TEST_DIR}/ButtonScreensTest.cpp
  LIBS windows agentserver_fixture
  PROPERTIES ENVIRONMENT_MODIFICATION
    "QT_QPA_PLATFORM=set:offscreen:configfile=${KALVO_TEST_DIR}/two-screens.json")

# The floating window on Xvfb, moved by real pointer input: the child holds the window tests
# and runs only on the display the driver starts for it.
add_executable(windows_callframe_x_child ${KALVO_TEST_DIR}/ButtonOnXChild.cpp)
set_target_properties(windows_callframe_x_child PROPERTIES AUTOMOC ON)
target_link_libraries(windows_callframe_x_child PRIVATE testsupport qttestmain windows xcb)
target_compile_options(windows_callframe_x_child PRIVATE ${KALVO_WARNINGS})
kalvo_test(windows_callframe_x_tests
  SOURCES ${KALVO_TEST_DIR}/ButtonOnXTest.cpp
  LIBS xvfbsupport
  LABELS windows xvfb
  TIMEOUT 180)
add_dependencies(windows_callframe_x_tests windows_callframe_x_child)
target_compile_definitions(windows_callframe_x_tests PRIVATE
  BUTTON_ON_X_CHILD="$<TARGET_FILE:windows_callframe_x_child>")
