kalvo_fuzz(fuzz_ini SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_ini.cpp LIBS service)
kalvo_fuzz(fuzz_decrypt SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_decrypt.cpp LIBS service)
kalvo_fuzz(fuzz_logmask SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_logmask.cpp LIBS service)
