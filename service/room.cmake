# The agent-server transport speaks HTTP through libcurl.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(${name} PUBLIC PkgConfig::CURL)
