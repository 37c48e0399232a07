# The incoming-call window over the program's modal windows, clicked through the window
# system so that the clicks meet the modality check.
if(NOT TARGET windows)
  return()
endif()
kalvo_qt_test(windows_ring_tests
  SOURCES ${KALVO_TEST_DIR}/RingOverModalTest.cpp
  LIBS windows)
