# What "make install" and the Debian package (CPack, scripts/package.sh) hold: the program, its
# window module, the engine when it is built, the desktop entry with its icons, AppStream
# metadata, the agent service, the file-manager action for Dolphin, a manual page and the Debian documentation files.
include(GNUInstallDirs)

install(TARGETS velmdoc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS velmdoc-gtk LIBRARY DESTINATION ${VELMDOC_PRIVATE_LIBDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
if(TARGET velmdoc-engine)
  install(TARGETS velmdoc-engine RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET velmdoc-agent)
  install(TARGETS velmdoc-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(pkg ${CMAKE_SOURCE_DIR}/packaging)
install(FILES ${pkg}/velmdoc.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${pkg}/com.tollard.velmdoc.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${pkg}/velmdoc-translate-servicemenu.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kio/servicemenus RENAME velmdoc-translate.desktop
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${pkg}/icons/velmdoc.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 32 48 64 128 256)
  install(FILES ${pkg}/icons/velmdoc-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME velmdoc.png)
endforeach()

# Debian wants these compressed with gzip -9n (no name, no time stamp).
foreach(doc changelog velmdoc.1 velmdoc-engine.1 velmdoc-agent.1)
  execute_process(COMMAND gzip -9nc ${pkg}/${doc} OUTPUT_FILE ${CMAKE_BINARY_DIR}/${doc}.gz)
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/velmdoc.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(TARGET velmdoc-engine)
  install(FILES ${CMAKE_BINARY_DIR}/velmdoc-engine.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
if(TARGET velmdoc-agent)
  install(FILES ${CMAKE_BINARY_DIR}/velmdoc-agent.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${pkg}/copyright ${CMAKE_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmdoc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Velmdoc maintainers <packages@velmdoc.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "academic PDF translation and a research agent")
set(CPACK_PACKAGE_DESCRIPTION
    "Velmdoc keeps a crash-safe queue of academic PDF translations driven by a\nlayout-preserving engine, with a window, a browser mode and a command line\n(velmdoc translate) that queues whole folders of papers.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://velmdoc.invalid/")
# Dependencies come from the linked libraries (dpkg-shlibdeps), not from a hand-written list.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
