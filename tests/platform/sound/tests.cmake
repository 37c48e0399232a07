# Listing the real devices loads ALSA's plugins, and some of the libraries they load allocate
# as they are loaded and are unloaded again with the memory still theirs. Only allocations made
# under ALSA's plugin loader are let pass; finding that frame needs the full stack.
set(KALVO_SOUND_ENV
  "ASAN_OPTIONS=fast_unwind_on_malloc=0"
  "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp:print_suppressions=0")
kalvo_test(sound_device_tests
  SOURCES ${KALVO_TEST_DIR}/WaveDeviceTest.cpp
  LIBS platform
  LABELS threads
  ENV ${KALVO_SOUND_ENV})
find_library(KALVO_TEST_GSM gsm REQUIRED)
target_link_libraries(sound_device_tests PRIVATE ${KALVO_TEST_GSM})
kalvo_test(resampler_tests
  SOURCES ${KALVO_TEST_DIR}/ResamplerTest.cpp
  LIBS platform)
# The ring tone lives with the windows: built where they are.
if(TARGET windows)
  kalvo_test(sound_call_device_tests
    SOURCES ${KALVO_TEST_DIR}/CallDeviceTest.cpp
    LIBS windows telephony
    ENV ${KALVO_SOUND_ENV})
endif()
