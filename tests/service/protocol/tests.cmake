# The stand-in agent server's launcher, for every test that needs the agent server.
add_library(agentserver_fixture STATIC ${KALVO_TEST_DIR}/AgentServer.cpp)
target_link_libraries(agentserver_fixture PUBLIC testsupport)
target_compile_options(agentserver_fixture PRIVATE ${KALVO_WARNINGS})

kalvo_test(service_protocol_tests
  SOURCES ${KALVO_TEST_DIR}/WireTest.cpp ${KALVO_TEST_DIR}/RepliesTest.cpp
          ${KALVO_TEST_DIR}/NetworkTest.cpp ${KALVO_TEST_DIR}/ProxyTest.cpp
          ${KALVO_TEST_DIR}/ChatTest.cpp ${KALVO_TEST_DIR}/StatisticsTest.cpp
  LIBS service agentserver_fixture)

kalvo_test(service_protocol_thread_tests
  SOURCES ${KALVO_TEST_DIR}/CallerNameTest.cpp ${KALVO_TEST_DIR}/WorkerStopTest.cpp
          ${KALVO_TEST_DIR}/MessageWorkerTest.cpp ${KALVO_TEST_DIR}/PresenceTest.cpp
  LIBS service agentserver_fixture
  LABELS threads)
