# The web front end, built with npm and compiled into the executable.
#
# velmdoc_add_frontend() defines the static library `velmdoc_frontend`, which provides
# `velmdoc::embedded::frontend::Find(path)` (src/frontend/assets.h) over every file of the build
# output, keyed by its path under the web root ("index.html", "assets/index-1a2b.js").
get_filename_component(VELMDOC_FRONTEND_DIR ${CMAKE_CURRENT_LIST_DIR}/../frontend ABSOLUTE)
set(VELMDOC_FRONTEND_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(VELMDOC_FRONTEND_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR}/../src ABSOLUTE)

function(velmdoc_add_frontend)
  find_program(VELMDOC_NPM npm)
  if(NOT VELMDOC_NPM)
    message(FATAL_ERROR "frontend: npm not found; run scripts/setup.sh")
  endif()
  set(src ${VELMDOC_FRONTEND_DIR})
  set(work ${CMAKE_BINARY_DIR}/frontend)
  set(dist ${work}/dist)
  set(stamp ${work}/build.stamp)
  set(generated ${work}/frontend_embedded.cc)

  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS
    ${src}/src/* ${src}/public/* ${src}/*.html)
  list(APPEND inputs ${src}/package.json ${src}/package-lock.json ${src}/vite.config.ts
                     ${src}/tsconfig.json)
  # The help dialog shows the project README, built into the front end.
  list(APPEND inputs ${src}/../README.md)

  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DFRONTEND_DIR=${src} -DOUT_DIR=${dist} -DNPM=${VELMDOC_NPM}
            -DSTAMP=${stamp} -DMODEL_CATALOG_URL=${VELMDOC_MODEL_CATALOG_URL} -P ${VELMDOC_FRONTEND_CMAKE_DIR}/FrontendBuild.cmake
    DEPENDS ${inputs} ${VELMDOC_FRONTEND_CMAKE_DIR}/FrontendBuild.cmake
    COMMENT "Building the web front end"
    VERBATIM USES_TERMINAL)

  # The file names carry content hashes, so the list is only known after the build: the
  # generator globs the output folder when it runs.
  add_custom_command(
    OUTPUT ${generated}
    COMMAND ${CMAKE_COMMAND} -DOUT=${generated} -DNAME=frontend -DDIR=${dist}
            -P ${VELMDOC_FRONTEND_CMAKE_DIR}/EmbedGen.cmake
    DEPENDS ${stamp} ${VELMDOC_FRONTEND_CMAKE_DIR}/EmbedGen.cmake
    COMMENT "Embedding the web front end"
    VERBATIM)

  add_library(velmdoc_frontend STATIC ${generated})
  target_include_directories(velmdoc_frontend PUBLIC ${VELMDOC_FRONTEND_INCLUDE_DIR})
endfunction()
