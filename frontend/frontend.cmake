# The front-end Grafana loads from the plugin folder (module.js, built with npm) and the logo,
# for the dist target of pkg/main: it splices `tarnvik_frontend_dist_commands` into its
# commands and depends on the `frontend` target when that exists.
#
# Building module.js needs Node and the npm registry (for `npm ci` when frontend/node_modules
# is missing). Without npm, or with -DTARNVIK_FRONTEND=OFF, dist lays out the backend and the
# logo only; Grafana then runs the plugin but offers no editors (provisioning still works).
find_program(TARNVIK_NPM npm)
if(TARNVIK_NPM)
  set(tarnvik_frontend_default ON)
else()
  set(tarnvik_frontend_default OFF)
endif()
option(TARNVIK_FRONTEND "Build the front-end (module.js) with npm for the dist target"
       ${tarnvik_frontend_default})

set(tarnvik_frontend_dir ${PROJECT_SOURCE_DIR}/frontend)
set(tarnvik_frontend_dist_commands
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${tarnvik_frontend_dir}/img ${TARNVIK_DIST_DIR}/img)

if(TARNVIK_FRONTEND)
  if(NOT TARNVIK_NPM)
    message(FATAL_ERROR "TARNVIK_FRONTEND is ON but npm was not found")
  endif()
  set(tarnvik_module_js ${tarnvik_frontend_dir}/build/module.js)
  # Every source of module.js, so that a change in any of them rebuilds it.
  file(GLOB tarnvik_frontend_sources CONFIGURE_DEPENDS ${tarnvik_frontend_dir}/src/*.ts
       ${tarnvik_frontend_dir}/src/*.tsx)
  add_custom_command(
    OUTPUT ${tarnvik_module_js}
    COMMAND sh -c "test -d node_modules || PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 \"$0\" ci --no-audit --no-fund" ${TARNVIK_NPM}
    COMMAND ${TARNVIK_NPM} run build
    WORKING_DIRECTORY ${tarnvik_frontend_dir}
    DEPENDS ${tarnvik_frontend_sources} ${tarnvik_frontend_dir}/package.json
            ${tarnvik_frontend_dir}/package-lock.json ${tarnvik_frontend_dir}/tsconfig.json
            ${tarnvik_frontend_dir}/vite.config.ts
    COMMENT "Building the front-end: frontend/build/module.js"
    VERBATIM)
  add_custom_target(frontend DEPENDS ${tarnvik_module_js})
  list(APPEND tarnvik_frontend_dist_commands
       COMMAND ${CMAKE_COMMAND} -E copy ${tarnvik_module_js} ${TARNVIK_DIST_DIR}/module.js)
else()
  message(STATUS "TARNVIK_FRONTEND is OFF: the dist layout gets no module.js")
endif()
