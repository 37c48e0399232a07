pkg_check_modules(KALVO_SPANDSP REQUIRED IMPORTED_TARGET spandsp)
kalvo_test(audio_coding_tests
  SOURCES ${KALVO_TEST_DIR}/CodingTest.cpp
  LIBS telephony PkgConfig::KALVO_SPANDSP)
kalvo_test(audio_path_tests
  SOURCES ${KALVO_TEST_DIR}/PcmaPathTest.cpp ${KALVO_TEST_DIR}/GsmPathTest.cpp
          ${KALVO_TEST_DIR}/CodecFacadeTest.cpp ${KALVO_TEST_DIR}/OracleTest.cpp
          ${KALVO_TEST_DIR}/FloodTest.cpp ${KALVO_TEST_DIR}/SymmetricRtpTest.cpp
  LIBS telephony PkgConfig::KALVO_SPANDSP
  LABELS threads)
find_library(KALVO_TEST_GSM gsm REQUIRED)
target_link_libraries(audio_path_tests PRIVATE ${KALVO_TEST_GSM})
if(TARGET sipcall)
  kalvo_test(audio_echo_tests
    SOURCES ${KALVO_TEST_DIR}/SippEchoTest.cpp ${KALVO_TEST_DIR}/AnnouncedElsewhereTest.cpp
            ${KALVO_TEST_DIR}/SoundDevicesCallTest.cpp
    LIBS telephony PkgConfig::KALVO_SPANDSP ${KALVO_TEST_GSM}
    TIMEOUT 120)
  add_dependencies(audio_echo_tests sipcall)
endif()
