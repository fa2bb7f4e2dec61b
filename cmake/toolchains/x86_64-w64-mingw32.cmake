# Cross build for Windows with mingw-w64. The -posix compilers carry
# std::thread and std::mutex; the runtime is linked in statically so the
# program ships as one .exe without DLLs.
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TRELVO_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# Tests run under Wine: 64-bit programs under Wine's 64-bit loader, started
# by wine-start, which starts a program again that Wine ended before it ran.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR AND EXISTS /usr/lib/wine/wine64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../../tests/win32/wine-start /usr/lib/wine/wine64)
endif()
