# Run by CPack while it gathers the files of the Debian package (CPACK_INSTALL_SCRIPTS), never
# by `cmake --install`: lintian's overrides matter to a package only. CPack sets DESTDIR to the
# package's staging directory, which file(INSTALL) puts in front of the destination.
file(INSTALL ${CPACK_KOSLAN_LINTIAN_OVERRIDES}
     DESTINATION ${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_KOSLAN_DATADIR}/lintian/overrides
     RENAME koslan2)
