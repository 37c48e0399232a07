add_executable(sipcall ${CMAKE_CURRENT_SOURCE_DIR}/sipcall.cpp)
target_link_libraries(sipcall PRIVATE telephony)
target_compile_options(sipcall PRIVATE ${KALVO_WARNINGS})
