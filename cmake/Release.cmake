# The release of the packing tool: what `cmake --install` puts in place and what CPack
# packs (run `cpack` in the build folder):
#  - component mkpatch, the default installation and the Debian package `mkpatch`: the
#    Linux tool in bin/, its manual page (generated at build time from the help texts the
#    tool prints, with the sections of docs/release/mkpatch-man-sections.roff), and in
#    share/doc/mkpatch/ the README, the user's documents of docs/ and the copyright file;
#  - component windows, installed only on request and packed as the zip
#    mkpatch-<version>-windows.zip: each mkpatch.exe the Windows sub-builds made, in a
#    folder named after its architecture (x86/, x64/), with README.txt, the README for
#    Windows users, and the copyright file.
include(GNUInstallDirs)

install(TARGETS mkpatch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT mkpatch)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/release/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mkpatch COMPONENT mkpatch)
install(FILES ${PROJECT_SOURCE_DIR}/docs/mkpatch.md ${PROJECT_SOURCE_DIR}/docs/install.md
              ${PROJECT_SOURCE_DIR}/docs/format.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mkpatch/docs COMPONENT mkpatch)

# The manual page, from the help texts of the tool just built; not made where the tool
# cannot run (a cross build) or has no manual to go to (Windows).
if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  set(man_page ${CMAKE_CURRENT_BINARY_DIR}/man/mkpatch.1)
  find_program(PATCH_GZIP gzip)
  if(PATCH_GZIP)
    # -n: no name or time stamp, the same bytes from the same help texts.
    set(compress ${PATCH_GZIP} -9nf ${man_page})
  else()
    set(compress ${CMAKE_COMMAND} -E chdir ${CMAKE_CURRENT_BINARY_DIR}/man
                 ${CMAKE_COMMAND} -E tar cf mkpatch.1.gz --format=raw mkpatch.1)
  endif()
  add_custom_command(
    OUTPUT ${man_page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -DMKPATCH=$<TARGET_FILE:mkpatch> -DOUTPUT=${man_page}
            -DSECTIONS=${PROJECT_SOURCE_DIR}/docs/release/mkpatch-man-sections.roff
            -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
    COMMAND ${compress}
    DEPENDS mkpatch ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
            ${PROJECT_SOURCE_DIR}/docs/release/mkpatch-man-sections.roff
    COMMENT "Manual page of mkpatch, from its help texts"
    VERBATIM)
  add_custom_target(mkpatch_man ALL DEPENDS ${man_page}.gz)
  install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT mkpatch)
endif()

set(windows_tools "")
foreach(arch IN LISTS PATCH_BUILT_WINDOWS_ARCHES)
  if(TARGET win-${arch}-mkpatch)
    install(FILES ${PATCH_WIN_${arch}_BIN}/mkpatch.exe DESTINATION ${arch}
            COMPONENT windows EXCLUDE_FROM_ALL)
    list(APPEND windows_tools ${arch})
  endif()
endforeach()
if(windows_tools)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/release/README-windows.txt DESTINATION . RENAME README.txt
          COMPONENT windows EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/release/copyright DESTINATION . RENAME copyright.txt
          COMPONENT windows EXCLUDE_FROM_ALL)
endif()

set(CPACK_PACKAGE_NAME mkpatch)
set(CPACK_PACKAGE_VENDOR "Game patch kit")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "builds self-installing game patch executables and inspects them")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Game patch kit developers <patchkit@localhost>")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_GENERATOR DEB)
if(windows_tools)
  list(APPEND CPACK_GENERATOR ZIP)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The first line of the package's description is the summary above.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "mkpatch packs three game files with a launcher and a setup library into one\n"
    "Windows executable that installs them, and lists, verifies and extracts such\n"
    "patches. It carries the Windows modules of both architectures it was built with.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")

# Which component each generator packs: the zip holds the Windows tools alone, the Debian
# package the default installation.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackGenerators.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
  "if(CPACK_GENERATOR STREQUAL \"ZIP\")\n"
  "  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)\n"
  "  set(CPACK_COMPONENTS_ALL windows)\n"
  "  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)\n"
  "  set(CPACK_PACKAGE_FILE_NAME mkpatch-${PROJECT_VERSION}-windows)\n"
  "  set(CPACK_ARCHIVE_WINDOWS_FILE_NAME mkpatch-${PROJECT_VERSION}-windows)\n"
  "else()\n"
  "  set(CPACK_COMPONENTS_ALL mkpatch)\n"
  "endif()\n")

include(CPack)
