# A whole call of the console driver beside baresip's; a plain program, not a benchmark
# library run: each side is one process measured from the outside.
if(TARGET sipcall)
  add_executable(call_bench ${CMAKE_CURRENT_SOURCE_DIR}/call_bench.cpp)
  target_link_libraries(call_bench PRIVATE platform)
  target_compile_options(call_bench PRIVATE ${KALVO_WARNINGS})
  target_compile_definitions(call_bench PRIVATE SIPCALL_BINARY="$<TARGET_FILE:sipcall>"
                                                KALVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(call_bench sipcall)
endif()
# The logged-in program at rest against the stand-in service.
if(TARGET kalvo3 AND TARGET sipcall)
  add_executable(idle_bench ${CMAKE_CURRENT_SOURCE_DIR}/idle_bench.cpp)
  target_link_libraries(idle_bench PRIVATE service)
  target_compile_options(idle_bench PRIVATE ${KALVO_WARNINGS})
  target_compile_definitions(idle_bench PRIVATE KALVO3_BINARY="$<TARGET_FILE:kalvo3>"
                                                KALVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                KALVO_BUILD_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(idle_bench kalvo3 sipcall)
endif()
# A call on a sound server of the benchmark's own: the console driver's, baresip's and the
# whole program's on a display of its own.
if(TARGET kalvo3 AND TARGET sipcall)
  add_executable(sound_bench ${CMAKE_CURRENT_SOURCE_DIR}/sound_bench.cpp)
  target_link_libraries(sound_bench PRIVATE service platform ${CMAKE_DL_LIBS})
  target_compile_options(sound_bench PRIVATE ${KALVO_WARNINGS})
  target_compile_definitions(sound_bench PRIVATE SIPCALL_BINARY="$<TARGET_FILE:sipcall>"
                                                 KALVO3_BINARY="$<TARGET_FILE:kalvo3>"
                                                 KALVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(sound_bench kalvo3 sipcall)
endif()
