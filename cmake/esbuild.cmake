# esbuild from the project's node_modules, and the step that bundles a page's
# ES modules into the one script it is served as.
include_guard(GLOBAL)

set(esbuild ${PROJECT_SOURCE_DIR}/node_modules/.bin/esbuild)
if(NOT EXISTS ${esbuild})
  message(FATAL_ERROR "node_modules is missing: run `npm ci` in ${PROJECT_SOURCE_DIR}")
endif()

# esbuild_bundle(OUTPUT ENTRY [MINIFY] [STRINGS NAME=text...] SOURCES modules...):
# ENTRY and every module it may import, bundled into OUTPUT as an ES module,
# each global NAME replaced by its text as a string.
function(esbuild_bundle output entry)
  cmake_parse_arguments(PARSE_ARGV 2 bundle "MINIFY" "" "STRINGS;SOURCES")
  set(flags --bundle --format=esm)
  if(bundle_MINIFY)
    list(APPEND flags --minify)
  endif()
  foreach(definition IN LISTS bundle_STRINGS)
    string(REGEX REPLACE "^([A-Za-z_]+)=(.*)$" "--define:\\1=\"\\2\"" flag "${definition}")
    list(APPEND flags ${flag})
  endforeach()
  file(RELATIVE_PATH shown_entry ${PROJECT_SOURCE_DIR} ${entry})
  file(RELATIVE_PATH shown_output ${CMAKE_BINARY_DIR} ${output})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${esbuild} ${entry} ${flags} --outfile=${output} --log-level=warning
    DEPENDS ${entry} ${bundle_SOURCES}
    # Paths in the bundle's comments then read from the project's top.
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Bundling ${shown_entry} into ${shown_output}"
    VERBATIM)
endfunction()
