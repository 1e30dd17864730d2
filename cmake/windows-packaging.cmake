# The Windows package: `cpack -G ZIP` in the Windows build directory makes
# koslan2-<version>-win64.zip, a folder of that name holding koslan2.exe, the README, the
# documents it links to (docs/*.md, Windows' own docs/windows.md among them), README-Windows.txt,
# the example in example/ and the licence (when the tree has one).
install(TARGETS koslan2 RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
file(GLOB KOSLAN_DOCUMENTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${KOSLAN_DOCUMENTS} DESTINATION docs)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . OPTIONAL)
# The Windows user's first page (CR LF), and the example to try, in the package's root.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/README-Windows.txt DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/examples/KOSLAN.CFG ${PROJECT_SOURCE_DIR}/examples/target.cfg
        DESTINATION example)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME koslan2)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "koslan2 developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rewrite line 19 of a 52-line CR LF configuration file")
set(CPACK_PACKAGE_FILE_NAME koslan2-${PROJECT_VERSION}-win64)
set(CPACK_STRIP_FILES ON)
include(CPack)
