# One window with a sample of every control, saved as a picture: run on demand, e.g.
#   QT_QPA_PLATFORM=offscreen build/bin/screensheet sheet.png   (or under xvfb-run)
if(TARGET windows)
  add_executable(screensheet ${CMAKE_CURRENT_SOURCE_DIR}/screensheet.cpp)
  set_target_properties(screensheet PROPERTIES AUTOMOC ON)
  target_link_libraries(screensheet PRIVATE windows)
  target_compile_options(screensheet PRIVATE ${KALVO_WARNINGS})
endif()
