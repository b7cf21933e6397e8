# What `cmake --install` puts where, and the Debian package made of it by CPack
# (`cpack -G DEB` in the build folder): the Linux build as /usr/bin/kivo and its stand-in game
# beside it in /usr/lib/kivo, the DOS player's files and archive in /usr/share/kivo, the pages
# in /usr/share/doc/kivo.
include(GNUInstallDirs)

install(TARGETS kivo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Named zorl, as the Linux KIVO starts it from a player's folder: a link to it goes there.
install(TARGETS zorl RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/kivo)
if(TARGET dos_archive)
  # The archive as it is, and its files unpacked (KIVO.EXE, the samples, the stand-in), for a
  # DOSBox folder or a disk for the DOS PC.
  install(FILES ${KIVO_DOS_ARCHIVE} DESTINATION ${CMAKE_INSTALL_DATADIR}/kivo)
  install(DIRECTORY ${KIVO_DOS_STAGE}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/kivo
          PATTERN PLAYING.TXT EXCLUDE)
  install(FILES ${KIVO_DOS_STAGE}/PLAYING.TXT DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kivo)
endif()
install(FILES README.md platform/dos/PLAYING.md platform/host/MACHINE.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kivo)
install(FILES tools/zorl/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kivo RENAME ZORL.md)

set(CPACK_PACKAGE_NAME kivo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "KIVO")
set(CPACK_PACKAGE_CONTACT "KIVO's developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serial-line network driver for ZORL's two-player mode")
set(CPACK_PACKAGE_DESCRIPTION
    "KIVO links two players of the DOS game ZORL over a null-modem cable or two modems. This "
    "package holds the Linux build, which runs the driver on a small virtual PC wired to "
    "pseudo-terminals, TCP or serial ports, and the DOS program KIVO.EXE with its archive for "
    "a DOS PC or DOSBox.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
# The C and C++ libraries it links, as dpkg-shlibdeps finds them (from dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
