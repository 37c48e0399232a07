kalvo_fuzz(fuzz_update_info SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_update_info.cpp LIBS support)
