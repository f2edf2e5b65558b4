# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX threads
# flavour, so std::thread and std::mutex work). The libraries halvorn needs
# come from the prefix named by HALVORN_WIN_PREFIX (scripts/build-windows.sh
# builds them there).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(HALVORN_WIN_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${HALVORN_WIN_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HALVORN_WIN_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HALVORN_WIN_TRIPLE}-windres)
set(CMAKE_AR ${HALVORN_WIN_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${HALVORN_WIN_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# GCC does not realign the stack for 32- and 64-byte vectors on Windows, so
# an AVX spill to the stack may be misaligned; the assembler then emits the
# unaligned moves, which cost nothing on aligned data.
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")

if(NOT HALVORN_WIN_PREFIX AND DEFINED ENV{HALVORN_WIN_PREFIX})
  set(HALVORN_WIN_PREFIX $ENV{HALVORN_WIN_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${HALVORN_WIN_TRIPLE} ${HALVORN_WIN_PREFIX})
set(CMAKE_PREFIX_PATH ${HALVORN_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only at the cross-built libraries.
if(HALVORN_WIN_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} ${HALVORN_WIN_PREFIX}/lib/pkgconfig:${HALVORN_WIN_PREFIX}/share/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# Test programs and the tools run during the build go through Wine.
find_program(HALVORN_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(HALVORN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HALVORN_WINE})
endif()
