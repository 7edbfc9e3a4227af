# Installing the programs and building the Debian package.
#
#   cmake --install build --prefix /usr/local     # the programs, desktop entry and icon,
#                                                 # udev rule, manual pages, bash completion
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

# The dongle's serial port for the user at the seat and the dialout group.
# Under lib/ of the prefix: /usr/lib/udev/rules.d in the package; an install
# to /usr/local needs a copy in /etc/udev/rules.d (udev reads no other place).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/udev/60-velmora-bled112.rules DESTINATION lib/udev/rules.d)
if(TARGET velmora-cli)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/velmora-cli
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()

# Manual pages of velmora and velmora-cli, made at build time by help2man
# from the programs' --help and --version.
find_program(HELP2MAN help2man)
if(NOT HELP2MAN)
  message(STATUS "help2man not found: the manual pages of velmora and velmora-cli are not built")
else()
  set(pages)
  foreach(program velmora velmora-cli)
    if(NOT TARGET ${program})
      continue()
    endif()
    if(program STREQUAL "velmora")
      set(name "update, download and configure Nimba sensors (window)")
    else()
      set(name "update, download and configure Nimba sensors from the command line")
    endif()
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    # The programs write their log into the data folder: one in the build tree.
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man/home
      COMMAND ${CMAKE_COMMAND} -E env XDG_CONFIG_HOME=${PROJECT_BINARY_DIR}/man/home QT_QPA_PLATFORM=offscreen
              ${HELP2MAN} --no-info --no-discard-stderr --name=${name} --output=${page} $<TARGET_FILE:${program}>
      DEPENDS ${program}
      COMMENT "Manual page of ${program}"
      VERBATIM)
    list(APPEND pages ${page})
  endforeach()
  if(pages)
    add_custom_target(velmora_manual_pages ALL DEPENDS ${pages})
    install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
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
