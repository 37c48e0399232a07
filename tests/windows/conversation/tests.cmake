# The conversation of the main window: the redraw as a model, and the grid, editor, sending,
# sender names and message worker against the stand-in agent server.
if(NOT TARGET windows)
  return()
endif()
kalvo_qt_test(windows_conversation_tests
  SOURCES ${KALVO_TEST_DIR}/DialogViewTest.cpp ${KALVO_TEST_DIR}/ConversationTest.cpp
  LIBS windows agentserver_fixture
  TIMEOUT 180)
