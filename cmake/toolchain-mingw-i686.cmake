# Cross-compiling for Windows (i686) with Debian's mingw-w64: see toolchain-mingw.cmake.
set(VELMORAN_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
