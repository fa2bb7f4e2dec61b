# Cross build for Windows with mingw-w64. The -posix compilers carry
# std::thread and std::mutex; the runtime is linked in statically so the
# program ships as one .exe without DLLs.
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TRELVO_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# Tests run under Wine: 64-bit programs run under Wine's 64-bit loader directly.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR AND EXISTS /usr/lib/wine/wine64)
    set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()
