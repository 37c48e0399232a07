kalvo_fuzz(fuzz_sip_framer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_sip_framer.cpp LIBS telephony)
kalvo_fuzz(fuzz_sip_challenge SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_sip_challenge.cpp LIBS telephony)
