# What `cmake --install` puts where, and the Debian package CPack makes of it:
#   cmake --build build --target package   ->  build/trelvo-ui_<version>_<arch>.deb
# TrelvoUI and trelvo-upload carry their own install rules (app/, cli/).

if(TARGET trelvo-standin)
    install(TARGETS trelvo-standin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(TARGET TrelvoUI)
    # "Open with" hands the selected pictures over as %F.
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/trelvo-ui.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    # The 16x16 program icon as a PNG, since icon themes take no .ico:
    #   convert res/TrelvoUI.ico PNG32:packaging/trelvo-ui.png
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/trelvo-ui.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/16x16/apps)
endif()

set(CPACK_PACKAGE_NAME trelvo-ui)
set(CPACK_PACKAGE_VENDOR "Trelvo")
set(CPACK_PACKAGE_CONTACT "TrelvoUI maintainers <maintainers@trelvo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Upload pictures to a Trelvo account")
set(CPACK_PACKAGE_DESCRIPTION
    "TrelvoUI uploads picture files to the user's account on the Trelvo web service: \
a small dialog (TrelvoUI) and a command-line uploader (trelvo-upload) built on one engine, \
and trelvo-standin, a small stand-in upload service for trying them out.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library dependencies come from the binaries themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# The dialog draws its text in whatever fonts fontconfig finds.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core")
include(CPack)
