# OpenSSL is here only as the yardstick our own MD5 is measured against.
find_package(OpenSSL REQUIRED)
kalvo_bench(service_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/md5_bench.cpp
  LIBS service OpenSSL::Crypto)
