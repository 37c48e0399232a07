kalvo_fuzz(fuzz_sdp_media SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_sdp_media.cpp LIBS telephony)
target_include_directories(fuzz_sdp_media PRIVATE ${PROJECT_SOURCE_DIR})
