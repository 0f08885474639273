# Cross-compiles the 32-bit Windows test programs with the i686 MinGW-w64
# toolchain. The POSIX thread model here: GoogleTest needs std::mutex, which
# GCC's win32 thread model lacks before GCC 13. The release itself keeps the
# win32 thread model (mingw-i686.cmake); both share the target, its 32-bit
# types and the program's sources.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(INSTALLER_MINGW_TRIPLE i686-w64-mingw32)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
