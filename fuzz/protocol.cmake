kalvo_fuzz(fuzz_agent_replies SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_agent_replies.cpp LIBS service)
kalvo_fuzz(fuzz_message_fetch SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_message_fetch.cpp LIBS service)
