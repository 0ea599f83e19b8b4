# The controller page as the desktop window shows it, staged into
# ${CMAKE_BINARY_DIR}/controller for embed_assets: index.html and the icon as
# committed, and main.js bundled from its module and the helpers it shares
# with the test client.
include(${CMAKE_CURRENT_LIST_DIR}/esbuild.cmake)

set(controller_source_dir ${PROJECT_SOURCE_DIR}/src-controller)
set(controller_stage_dir ${CMAKE_BINARY_DIR}/controller)
foreach(name index.html app-icon.svg)
  configure_file(${controller_source_dir}/${name} ${controller_stage_dir}/${name} COPYONLY)
endforeach()
file(GLOB controller_modules CONFIGURE_DEPENDS ${controller_source_dir}/*.js ${PROJECT_SOURCE_DIR}/client/*.js ${PROJECT_SOURCE_DIR}/client/engine/*.js)
esbuild_bundle(${controller_stage_dir}/main.js ${controller_source_dir}/main.js SOURCES ${controller_modules})
set(controller_files
  ${controller_stage_dir}/index.html
  ${controller_stage_dir}/main.js
  ${controller_stage_dir}/app-icon.svg)
