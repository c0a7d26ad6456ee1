# `package`: the dist folder as the archive Grafana installs from
# (`grafana cli --pluginUrl <zip> plugins install`, or unpacked by hand into the plugins
# directory): <build>/<plugin id>-<version>.zip with the plugin's folder, named after the
# plugin id, as its only top directory, and <zip>.sha256 beside it. Included from this
# folder's CMakeLists.txt, after the dist target.
set(tarnvik_package_zip ${PROJECT_BINARY_DIR}/${TARNVIK_PLUGIN_ID}-${PROJECT_VERSION}.zip)
add_custom_target(package
  COMMAND ${CMAKE_COMMAND} -DDIST=${TARNVIK_DIST_DIR} -DID=${TARNVIK_PLUGIN_ID}
          -DSTAGE=${CMAKE_CURRENT_BINARY_DIR}/package -DZIP=${tarnvik_package_zip}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/write_package.cmake
  COMMENT "Writing ${tarnvik_package_zip}"
  VERBATIM)
add_dependencies(package dist)
