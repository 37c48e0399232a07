kalvo_fuzz(fuzz_audio SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_audio.cpp LIBS telephony)
