# Where `cmake --install` puts the application, as a desktop application of
# the system: the program, its desktop entry, icons, AppStream metadata, manual
# page and documents. Everything it needs at run time is compiled in.

set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_out ${PROJECT_BINARY_DIR}/packaging)

install(TARGETS tessaly-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${packaging_dir}/${TESSALY_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

configure_file(${packaging_dir}/${TESSALY_APP_ID}.metainfo.xml.in ${packaging_out}/${TESSALY_APP_ID}.metainfo.xml @ONLY)
install(FILES ${packaging_out}/${TESSALY_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The artwork's sizes, and the mark itself for any other size.
set(icon_dir ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
foreach(icon_size 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png 512x512:icon.png)
  string(REPLACE ":" ";" icon_pair ${icon_size})
  list(GET icon_pair 0 size)
  list(GET icon_pair 1 file)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${file} DESTINATION ${icon_dir}/${size}/apps RENAME ${TESSALY_APP_ID}.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/icons/tessaly-mark.svg DESTINATION ${icon_dir}/scalable/apps
        RENAME ${TESSALY_APP_ID}.svg)

# The manual page and the changelog go compressed, without a time
# stamp in the gzip header, so that the package is the same on every build.
configure_file(${packaging_dir}/tessaly-server.1.in ${packaging_out}/tessaly-server.1 @ONLY)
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
