# Drawing a long conversation into the real grid: the first draw, and an increment of a few
# rows, whose cost must not grow with the rows already shown.
if(TARGET windows)
  # Qt's imported targets are seen only where Qt was looked for.
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  kalvo_bench(bench_conversation SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/conversation_bench.cpp
              LIBS windows)
endif()
