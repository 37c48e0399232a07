# The settings window, the main window's layout and menus, and the diagnostics window:
# in-process against tinyproxy with basic authentication, sipp as the SIP server that reads
# the offered codec, and the kernel's routing in a network namespace of the test's own.
if(NOT TARGET windows)
  return()
endif()
kalvo_qt_test(windows_settings_tests
  SOURCES ${KALVO_TEST_DIR}/SettingsTest.cpp ${KALVO_TEST_DIR}/LayoutTest.cpp
          ${KALVO_TEST_DIR}/DiagnosticFrmTest.cpp
  LIBS windows agentserver_fixture
  TIMEOUT 180)
