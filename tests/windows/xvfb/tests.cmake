# Runs of the real program under Xvfb: the launcher the window tests share.
add_library(xvfbsupport STATIC ${KALVO_TEST_DIR}/XvfbRun.cpp)
target_link_libraries(xvfbsupport PUBLIC testsupport)
target_compile_options(xvfbsupport PRIVATE ${KALVO_WARNINGS})
