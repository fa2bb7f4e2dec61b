# What `cmake --install` puts where, and the Debian package CPack makes of it:
#   cmake --build build --target package   ->  build/trelvo-ui_<version>_<arch>.deb
# TrelvoUI and trelvo-upload carry their own install rules (app/, cli/).

# The dialog's desktop entry, icon and AppStream entry share one id, so
# software centres can tie them together.
set(TRELVO_APP_ID com.trelvo.TrelvoUI)

if(TARGET trelvo-standin)
    install(TARGETS trelvo-standin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(TARGET TrelvoUI)
    # "Open with" hands the selected pictures over as %F.
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/${TRELVO_APP_ID}.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    # The program icon in every size a desktop asks for, and as a drawing,
    # all from res/make_resources.py; the window takes it from the theme.
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/res/icons/hicolor
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

    # A screenshot in the software centres needs a public https address,
    # which only a published release has:
    #   -DTRELVO_SCREENSHOT_URL=https://.../screenshot.png  (docs/screenshot.png)
    set(TRELVO_SCREENSHOT_URL "" CACHE STRING
        "Public https address of docs/screenshot.png for the AppStream entry")
    set(TRELVO_METAINFO_SCREENSHOTS "")
    if(TRELVO_SCREENSHOT_URL)
        if(NOT TRELVO_SCREENSHOT_URL MATCHES "^https://[^ <>\"]+$")
            message(FATAL_ERROR "TRELVO_SCREENSHOT_URL wants an https:// address, "
                                "not '${TRELVO_SCREENSHOT_URL}'")
        endif()
        string(REPLACE "&" "&amp;" screenshot_url "${TRELVO_SCREENSHOT_URL}")
        string(CONCAT TRELVO_METAINFO_SCREENSHOTS
            "  <screenshots>\n"
            "    <screenshot type=\"default\">\n"
            "      <caption>The upload dialog with the pictures to send</caption>\n"
            "      <image>${screenshot_url}</image>\n"
            "    </screenshot>\n"
            "  </screenshots>\n")
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/packaging/${TRELVO_APP_ID}.metainfo.xml.in
                   ${PROJECT_BINARY_DIR}/packaging/${TRELVO_APP_ID}.metainfo.xml @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/${TRELVO_APP_ID}.metainfo.xml
            DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()

# Manual pages: written in scdoc, turned into roff at build time and kept
# gzip'd (without a time stamp, so builds stay reproducible), as Debian wants
# them and man finds them anywhere.
set(trelvo_man_pages "")
foreach(program TrelvoUI trelvo-upload trelvo-standin)
    if(TARGET ${program})
        list(APPEND trelvo_man_pages ${program})
    endif()
endforeach()
find_program(TRELVO_SCDOC scdoc)
if(trelvo_man_pages AND NOT TRELVO_SCDOC)
    message(STATUS "The manual pages are not built: they need scdoc (scripts/install-deps)")
elseif(trelvo_man_pages)
    set(trelvo_man_outputs "")
    foreach(program IN LISTS trelvo_man_pages)
        set(source ${PROJECT_BINARY_DIR}/man/${program}.1.scd)
        set(page ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
        configure_file(${PROJECT_SOURCE_DIR}/docs/man/${program}.1.scd ${source} @ONLY)
        add_custom_command(
            OUTPUT ${page}
            COMMAND sh -c "\"$1\" <\"$2\" | gzip -9n >\"$3\"" sh ${TRELVO_SCDOC} ${source} ${page}
            DEPENDS ${source} ${PROJECT_SOURCE_DIR}/docs/man/${program}.1.scd
            COMMENT "Writing the manual page ${program}(1)"
            VERBATIM)
        list(APPEND trelvo_man_outputs ${page})
    endforeach()
    add_custom_target(man ALL DEPENDS ${trelvo_man_outputs})
    install(FILES ${trelvo_man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# Bash completion, where bash-completion looks for it under this prefix
# (bash-completion.pc names the folder relative to its own prefix).
set(TRELVO_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
    pkg_check_modules(TRELVO_BASH_COMPLETION QUIET bash-completion)
    if(TRELVO_BASH_COMPLETION_FOUND)
        pkg_get_variable(completions_dir bash-completion completionsdir)
        pkg_get_variable(completions_prefix bash-completion prefix)
        cmake_path(IS_PREFIX completions_prefix "${completions_dir}" NORMALIZE completions_under_prefix)
        if(completions_under_prefix)
            cmake_path(RELATIVE_PATH completions_dir BASE_DIRECTORY "${completions_prefix}"
                       OUTPUT_VARIABLE TRELVO_BASH_COMPLETION_DIR)
        elseif(completions_dir)
            set(TRELVO_BASH_COMPLETION_DIR ${completions_dir})
        endif()
    endif()
endif()
foreach(program trelvo-upload trelvo-standin)
    if(TARGET ${program})
        install(FILES ${PROJECT_SOURCE_DIR}/packaging/completions/${program}
                DESTINATION ${TRELVO_BASH_COMPLETION_DIR})
    endif()
endforeach()
if(TRELVO_BUILD_TESTS AND EXISTS /usr/share/bash-completion/bash_completion)
    add_test(NAME bash_completion_test
             COMMAND ${PROJECT_SOURCE_DIR}/packaging/test-completion
                     ${PROJECT_SOURCE_DIR}/packaging/completions)
endif()

# What a Debian package must carry in its documentation folder: the copyright
# and the changelog, whose newest entry names the version being packaged.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog trelvo_changelog_top LIMIT_COUNT 1)
if(NOT trelvo_changelog_top MATCHES "^trelvo-ui \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/debian/changelog has no entry for version ${PROJECT_VERSION} "
                        "at its top; add one (dch -v ${PROJECT_VERSION}).")
endif()
set(trelvo_changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
    OUTPUT ${trelvo_changelog}
    COMMAND sh -c "gzip -9n <\"$1\" >\"$2\"" sh
            ${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${trelvo_changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
    VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${trelvo_changelog})
set(trelvo_docdir ${CMAKE_INSTALL_DATADIR}/doc/trelvo-ui)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${trelvo_changelog}
        DESTINATION ${trelvo_docdir})

set(CPACK_PACKAGE_NAME trelvo-ui)
set(CPACK_PACKAGE_VENDOR "Trelvo")
set(CPACK_PACKAGE_CONTACT "TrelvoUI maintainers <maintainers@trelvo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Upload pictures to a Trelvo account")
# Lines of at most 80 characters; an empty line separates paragraphs.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "TrelvoUI uploads picture files to the user's account on the Trelvo web\n"
    "service. A small dialog, started with the pictures (also from a file\n"
    "manager's Open With menu), lists them, asks for the account's user name\n"
    "and password, can remember them for every user of the computer, and sends\n"
    "the files one after another, with a progress bar and a status line.\n"
    "\n"
    "The package holds the dialog (TrelvoUI), trelvo-upload, the same upload from\n"
    "the command line for scripts, and trelvo-standin, a small stand-in upload\n"
    "service for trying both out on one machine.")
# The package carries the program's own version, the one --version shows.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library dependencies come from the binaries themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# Qt's Wayland platform: without it a Wayland session runs the dialog through
# XWayland, and where there is none it cannot start at all.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-wayland")
# The dialog draws its text in whatever fonts fontconfig finds.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core")
include(CPack)
