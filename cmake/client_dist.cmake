# The browser test client as served: staged into ${CMAKE_BINARY_DIR}/dist (the
# committed files of dist/, the fonts, the client's modules bundled as main.js
# and minified as bundle.min.js, the minified style sheet), then compiled into
# tessaly_host_server as the EmbeddedEntry tree by embed_assets.

enable_language(ASM)

set(client_source_dir ${PROJECT_SOURCE_DIR}/dist)
set(client_stage_dir ${CMAKE_BINARY_DIR}/dist)
set(client_node_modules ${PROJECT_SOURCE_DIR}/node_modules)
include(${CMAKE_CURRENT_LIST_DIR}/esbuild.cmake)

set(client_staged_files)

function(client_stage_copy source staged_name)
  set(staged ${client_stage_dir}/${staged_name})
  add_custom_command(
    OUTPUT ${staged}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${staged}
    DEPENDS ${source}
    COMMENT "Staging dist/${staged_name}"
    VERBATIM)
  set(client_staged_files ${client_staged_files} ${staged} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE client_committed_files LIST_DIRECTORIES false RELATIVE ${client_source_dir}
     CONFIGURE_DEPENDS ${client_source_dir}/*)
foreach(name IN LISTS client_committed_files)
  client_stage_copy(${client_source_dir}/${name} ${name})
endforeach()

set(client_fonts ${client_node_modules}/@expo-google-fonts)
client_stage_copy(${client_fonts}/inter/400Regular/Inter_400Regular.ttf fonts/inter-400.ttf)
client_stage_copy(${client_fonts}/inter/500Medium/Inter_500Medium.ttf fonts/inter-500.ttf)
client_stage_copy(${client_fonts}/inter/600SemiBold/Inter_600SemiBold.ttf fonts/inter-600.ttf)
client_stage_copy(${client_fonts}/inter/700Bold/Inter_700Bold.ttf fonts/inter-700.ttf)
client_stage_copy(${client_fonts}/roboto-mono/400Regular/RobotoMono_400Regular.ttf fonts/roboto-mono-400.ttf)
client_stage_copy(${client_fonts}/roboto-mono/700Bold/RobotoMono_700Bold.ttf fonts/roboto-mono-700.ttf)

file(GLOB client_modules CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/client/*.js ${PROJECT_SOURCE_DIR}/client/engine/*.js)
set(client_entry ${PROJECT_SOURCE_DIR}/client/main.js)
set(client_strings TESSALY_PRODUCT_SITE_URL=${TESSALY_LINK_PRODUCT_SITE})
esbuild_bundle(${client_stage_dir}/main.js ${client_entry} STRINGS ${client_strings} SOURCES ${client_modules})
esbuild_bundle(${client_stage_dir}/bundle.min.js ${client_entry} MINIFY STRINGS ${client_strings}
               SOURCES ${client_modules})
list(APPEND client_staged_files ${client_stage_dir}/main.js ${client_stage_dir}/bundle.min.js)

file(GLOB client_style_source CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/client/styles.css)
if(client_style_source)
  add_custom_command(
    OUTPUT ${client_stage_dir}/styles.min.css
    COMMAND ${esbuild} ${client_style_source} --minify
            --outfile=${client_stage_dir}/styles.min.css --log-level=warning
    DEPENDS ${client_style_source}
    COMMENT "Minifying client/styles.css into styles.min.css"
    VERBATIM)
  list(APPEND client_staged_files ${client_stage_dir}/styles.min.css)
endif()

# The generator takes whatever lies in the staging directory, so files left
# from an earlier configuration (a file since removed from dist/) must go.
file(GLOB_RECURSE client_stale_files LIST_DIRECTORIES false ${client_stage_dir}/*)
list(REMOVE_ITEM client_stale_files ${client_staged_files})
if(client_stale_files)
  file(REMOVE ${client_stale_files})
endif()

set(client_embedded_assembly ${CMAKE_CURRENT_BINARY_DIR}/embedded_files.s)
set(client_embedded_tree ${CMAKE_CURRENT_BINARY_DIR}/embedded_tree.cpp)
add_custom_command(
  OUTPUT ${client_embedded_assembly} ${client_embedded_tree}
  COMMAND embed_assets client ${client_stage_dir} ${client_embedded_assembly} ${client_embedded_tree}
  DEPENDS embed_assets ${client_staged_files}
  COMMENT "Embedding the test client"
  VERBATIM)

target_sources(tessaly_host_server PRIVATE ${client_embedded_assembly} ${client_embedded_tree})
