# Script mode: builds the web front end in FRONTEND_DIR into OUT_DIR with npm, then touches STAMP.
# Dependencies come from `npm ci` (scripts/setup.sh); a missing or outdated install is reported
# here rather than fixed, because several build folders may run this at once.
set(modules ${FRONTEND_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${modules})
  message(FATAL_ERROR "frontend: dependencies are not installed; run scripts/setup.sh "
                      "(or `npm ci` in ${FRONTEND_DIR})")
endif()
if(${FRONTEND_DIR}/package-lock.json IS_NEWER_THAN ${modules})
  message(FATAL_ERROR "frontend: package-lock.json changed since the last install; run "
                      "scripts/setup.sh (or `npm ci` in ${FRONTEND_DIR})")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env VELMDOC_FRONTEND_OUT=${OUT_DIR}
          VITE_VELMDOC_MODEL_CATALOG_URL=${MODEL_CATALOG_URL} ${NPM} run build
  WORKING_DIRECTORY ${FRONTEND_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "frontend: npm run build failed (${rc})")
endif()
if(NOT EXISTS ${OUT_DIR}/index.html OR NOT EXISTS ${OUT_DIR}/splash.html)
  message(FATAL_ERROR "frontend: the build did not produce index.html and splash.html")
endif()
file(TOUCH ${STAMP})
