# How every suite of both builds is registered with CTest.

if(WIN32)
    # Debian ships GoogleTest as sources only for other targets: build it with
    # the cross compiler.
    if(CMAKE_CROSSCOMPILING OR NOT TARGET GTest::gtest)
        set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
        set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
        set(TRELVO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
        add_subdirectory(${TRELVO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    endif()
else()
    find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# A GoogleTest suite. Under Wine the tests are listed when ctest runs, inside
# the Wine session it starts, not at build time; there a suite named in
# TRELVO_SINGLE_THREADED_SUITES is labelled single-threaded, every other one
# threaded.
function(trelvo_add_test name)
    cmake_parse_arguments(arg "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
    add_executable(${name} ${arg_SOURCES})
    target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest GTest::gtest_main trelvo::options)
    if(WIN32)
        set(label threaded)
        if(name IN_LIST TRELVO_SINGLE_THREADED_SUITES)
            set(label single-threaded)
        endif()
        gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                             PROPERTIES LABELS ${label} ${arg_PROPERTIES})
    else()
        # Parameters are named by each suite's name generator; their printed
        # values would only repeat the name.
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                             PROPERTIES ${arg_PROPERTIES})
    endif()
endfunction()

# A QTest suite: a real dialog under the offscreen platform.
function(trelvo_add_qtest name)
    cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${arg_SOURCES})
    target_link_libraries(${name} PRIVATE ${arg_LIBS} Qt6::Test trelvo_test_support trelvo::options)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 120)
endfunction()
