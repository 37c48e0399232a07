kalvo_fuzz(fuzz_teamviewer_output SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_teamviewer_output.cpp
  LIBS support)
