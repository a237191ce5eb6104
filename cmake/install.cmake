# What `cmake --install build --prefix DIR` puts under DIR:
#   bin/kesp, bin/kespchk                          the host programs
#   share/man/man1/kesp.1, kespchk.1               their manual pages
#   bin/kesprun, share/man/man1/kesprun.1          where kesprun is built (Linux)
#   share/doc/kesp/README.md, LICENSE             (the .deb has LICENSE in its
#                                                  copyright file instead)
#   share/kesp/KESP.COM, KESPCHK.COM               the DOS programs, when built
#   share/kesp/kesp.exe, kespchk.exe               the Windows programs, when built
# The DOS programs exist where cmake/dos.cmake made its kesp-com target (g++
# emits real-mode code), the Windows ones where cmake/win.cmake made the
# kesp-win sub-build (mingw-w64 found); neither in a sanitizer build.
include(GNUInstallDirs)

install(TARGETS kesp kespchk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/doc/kesp.1 ${CMAKE_SOURCE_DIR}/doc/kespchk.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# kesprun, where it is built (Linux): DOS and Windows run a script as it is.
if(TARGET kesprun)
  install(TARGETS kesprun RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/doc/kesprun.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(KESP_DATADIR ${CMAKE_INSTALL_DATADIR}/kesp)
# Plain files, not programs of this host: mode 644. OPTIONAL as well, so that
# an install before the build of these programs leaves them out.
if(TARGET kesp-com)
  install(FILES ${CMAKE_BINARY_DIR}/KESP.COM ${CMAKE_BINARY_DIR}/KESPCHK.COM
    DESTINATION ${KESP_DATADIR} OPTIONAL)
endif()
if(TARGET kesp-win)
  install(FILES ${CMAKE_BINARY_DIR}/kesp.exe ${CMAKE_BINARY_DIR}/kespchk.exe
    DESTINATION ${KESP_DATADIR} OPTIONAL)
endif()
