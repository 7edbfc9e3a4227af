# Installing the programs and building the Debian package.
#
#   cmake --install build --prefix /usr/local     # the programs, desktop entry and icon
#   (cd build && cpack -G DEB)                    # velmora_<version>_<arch>.deb
#
# The package's dependencies are the run-time libraries the programs link
# against, found by dpkg-shlibdeps. Binaries are stripped in the package.
include(GNUInstallDirs)

foreach(program velmora velmora-cli velmora-sim quarnel-sample-tool)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(TARGET velmora)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/velmora.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  # The 256-pixel image of NIMBA.ico, the window icon.
  install(FILES ${PROJECT_SOURCE_DIR}/resources/velmora.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
endif()

set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "Dovrana")
set(CPACK_PACKAGE_CONTACT "Dovrana <support@dovrana.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Velmora: scan, download, update and configure Nimba sensors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
