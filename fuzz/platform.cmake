kalvo_fuzz(fuzz_codepage SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_codepage.cpp LIBS platform)
