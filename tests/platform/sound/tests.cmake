kalvo_test(sound_device_tests
  SOURCES ${KALVO_TEST_DIR}/WaveDeviceTest.cpp
  LIBS platform
  LABELS threads)
find_library(KALVO_TEST_GSM gsm REQUIRED)
target_link_libraries(sound_device_tests PRIVATE ${KALVO_TEST_GSM})
kalvo_test(resampler_tests
  SOURCES ${KALVO_TEST_DIR}/ResamplerTest.cpp
  LIBS platform)
