# The picture and sound generator; the resources build runs it (resources/CMakeLists.txt).
if(KALVO_WINDOWS)
  find_package(Qt6 REQUIRED COMPONENTS Gui)
  if(TARGET Qt6::Gui)
    add_executable(artgen ${CMAKE_CURRENT_SOURCE_DIR}/artgen/artgen.cpp
                          ${CMAKE_CURRENT_SOURCE_DIR}/artgen/Pictures.cpp
                          ${CMAKE_CURRENT_SOURCE_DIR}/artgen/Sounds.cpp)
    target_link_libraries(artgen PRIVATE Qt6::Gui)
    target_compile_options(artgen PRIVATE ${KALVO_WARNINGS})
  endif()
endif()
