# Cross-compiling for Windows (x86_64) with Debian's mingw-w64: see toolchain-mingw.cmake.
set(VELMORAN_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
