add_executable(process_test_child ${KALVO_TEST_DIR}/ProcessTestChild.cpp)
target_link_libraries(process_test_child PRIVATE platform)
target_compile_options(process_test_child PRIVATE ${KALVO_WARNINGS})

kalvo_test(process_tests
  SOURCES ${KALVO_TEST_DIR}/ProcessTest.cpp ${KALVO_TEST_DIR}/LocalChannelTest.cpp
          ${KALVO_TEST_DIR}/InstanceLockTest.cpp
  LIBS platform
  LABELS threads)
add_dependencies(process_tests process_test_child)
target_compile_definitions(process_tests PRIVATE
  PROCESS_TEST_CHILD="$<TARGET_FILE:process_test_child>")
