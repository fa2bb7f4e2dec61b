# Cross build for Windows with mingw-w64. The -posix compilers carry
# std::thread and std::mutex; the runtime is linked in statically so the
# program ships as one .exe without DLLs.
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TRELVO_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# Tests run under Wine: Wine's 32-bit loader; on a kernel without 32-bit x86 support it needs
# qemu-i386 registered with binfmt_misc (scripts/test-windows does that). As
# for 64-bit programs, wine-start starts one again that Wine ended before it ran.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR AND EXISTS /usr/lib/wine/wine)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../../tests/win32/wine-start /usr/lib/wine/wine)
endif()
