# Where `cmake --install` puts the application, as a desktop application of
# the system: the program, its desktop entry, icons, AppStream metadata, manual
# page and documents. Everything it needs at run time is compiled in.

set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_out ${PROJECT_BINARY_DIR}/packaging)

install(TARGETS tessaly-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${packaging_dir}/${TESSALY_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

configure_file(${packaging_dir}/${TESSALY_APP_ID}.metainfo.xml.in ${packaging_out}/${TESSALY_APP_ID}.metainfo.xml @ONLY)
install(FILES ${packaging_out}/${TESSALY_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Each size that scripts/make-icons.py renders (icons/NxN.png), and the mark
# itself for any other size.
set(icon_dir ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
file(GLOB app_icons CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/icons/[0-9]*x[0-9]*.png)
foreach(icon IN LISTS app_icons)
  get_filename_component(size ${icon} NAME_WE)
  install(FILES ${icon} DESTINATION ${icon_dir}/${size}/apps RENAME ${TESSALY_APP_ID}.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/icons/tessaly-mark.svg DESTINATION ${icon_dir}/scalable/apps
        RENAME ${TESSALY_APP_ID}.svg)

# The manual page and the changelog go compressed, without a time
# stamp in the gzip header, so that the package is the same on every build.
configure_file(${packaging_dir}/tessaly-server.1.in ${packaging_out}/tessaly-server.1 @ONLY)
# Whoever builds the package maintains it and signs its changelog: scripts/package.sh names them.
set(TESSALY_PACKAGE_MAINTAINER "" CACHE STRING "The package's maintainer, as Name <address>")
configure_file(${packaging_dir}/changelog.in ${packaging_out}/changelog @ONLY)
set(compressed_docs)
foreach(doc tessaly-server.1 changelog)
  add_custom_command(OUTPUT ${packaging_out}/${doc}.gz
                     COMMAND gzip -9nc ${packaging_out}/${doc} > ${packaging_out}/${doc}.gz
                     DEPENDS ${packaging_out}/${doc})
  list(APPEND compressed_docs ${packaging_out}/${doc}.gz)
endforeach()
add_custom_target(packaging_docs ALL DEPENDS ${compressed_docs})
install(FILES ${packaging_out}/tessaly-server.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${packaging_dir}/copyright ${packaging_out}/changelog.gz ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The README as a page, where the window's "Need Help?" button points.
find_program(CMARK_EXECUTABLE cmark REQUIRED)
set(readme_page ${packaging_out}/README.html)
add_custom_command(OUTPUT ${readme_page}
                   COMMAND ${CMAKE_COMMAND} -DCMARK=${CMARK_EXECUTABLE} -DSOURCE=${PROJECT_SOURCE_DIR}/README.md
                           -DOUTPUT=${readme_page} -DTITLE=Tessaly-Server -P ${PROJECT_SOURCE_DIR}/cmake/readme_html.cmake
                   DEPENDS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/readme_html.cmake
                   VERBATIM)
add_custom_target(readme_page ALL DEPENDS ${readme_page})
install(FILES ${readme_page} DESTINATION ${CMAKE_INSTALL_DOCDIR})
