# Cross-compiling for Windows with Debian's mingw-w64 (posix threads), included
# by toolchain-mingw-i686.cmake and toolchain-mingw-x86_64.cmake after they set
# VELMORAN_MINGW_ARCH (i686 or x86_64).
# Programs and tests are linked statically (libgcc, libstdc++, winpthreads), so
# they import only DLLs that ship with Windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${VELMORAN_MINGW_ARCH})

set(VELMORAN_MINGW_TRIPLE ${VELMORAN_MINGW_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${VELMORAN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELMORAN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELMORAN_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VELMORAN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 7 API level (SHCreateMemStream, inet_pton, GetTickCount64...); no min/max
# macros from <windows.h> to clash with std::min and std::max.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601 -DNOMINMAX")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601 -DNOMINMAX")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
