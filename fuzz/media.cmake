kalvo_fuzz(fuzz_rtp SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_rtp.cpp LIBS telephony)
kalvo_fuzz(fuzz_stun SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_stun.cpp LIBS telephony)
