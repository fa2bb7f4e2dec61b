# Warnings and sanitizers travel on one INTERFACE target that every target of
# ours links privately, so third-party code is never built with them.
add_library(trelvo_options INTERFACE)
add_library(trelvo::options ALIAS trelvo_options)

# Our sources name each other's headers from the top of the tree
# ("upload/UploadFile.h"). Every target of ours gets that root here, for
# itself alone: no library hands it on, and none exports more than its own
# headers' third-party needs.
target_include_directories(trelvo_options INTERFACE ${PROJECT_SOURCE_DIR})

option(TRELVO_WERROR "Make the compiler's warnings errors" OFF)

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(trelvo_options INTERFACE
        -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
        -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Wnull-dereference)
    if(TRELVO_WERROR)
        target_compile_options(trelvo_options INTERFACE -Werror)
    endif()
endif()

if(TRELVO_SANITIZE)
    target_compile_options(trelvo_options INTERFACE
        -fsanitize=${TRELVO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all -g)
    target_link_options(trelvo_options INTERFACE -fsanitize=${TRELVO_SANITIZE})
endif()
