# GSM 06.10 coding of the key tones and of the silence sent before the answer.
find_library(KALVO_GSM_LIB gsm REQUIRED)
target_link_libraries(${name} PUBLIC ${KALVO_GSM_LIB})
