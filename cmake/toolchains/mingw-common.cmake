# Shared by both cross builds for Windows with mingw-w64. The -posix compilers carry
# std::thread and std::mutex; the runtime is linked in statically so the
# program ships as one .exe without DLLs.
# Expects CMAKE_SYSTEM_PROCESSOR and TRELVO_MINGW_TRIPLE set by the including file.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${TRELVO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TRELVO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TRELVO_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TRELVO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# zlib goes into the program too (libz-mingw-w64-dev), so the installer ships no DLL for it.
set(ZLIB_USE_STATIC_LIBS ON)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

