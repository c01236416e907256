# The fuzz target functions: built into the libFuzzer programs (fuzz/) and into
# the replay test of the saved inputs (tests/reliability/). Paths are absolute so
# that either folder can include this list.
set(VELMORAN_FUZZ_TARGET_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/HardwareReply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HttpResponse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Ini.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SuggestedConfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Url.cpp)
