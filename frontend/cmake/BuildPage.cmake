# Builds the page with Vite into OUT. Run with cmake -P from the build:
#   -DNPM=<npm> -DSRC=<frontend dir> -DOUT=<dist dir> -DWEB_APP_ORIGIN=<origin> -DSTAMP=<file>
# Several build folders may share one source tree, and `npm ci` starts by deleting node_modules:
# a lock beside the sources keeps two builds from installing or building at the same time.
file(LOCK ${SRC}/.page-build.lock GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "page build: cannot take ${SRC}/.page-build.lock: ${lock_result}")
endif()

if(NOT EXISTS ${SRC}/node_modules/.package-lock.json)
  message(STATUS "page build: node_modules missing, running npm ci")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${SRC} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "page build: npm ci failed (${rc})")
  endif()
endif()

set(ENV{NORVANE_WEB_APP_ORIGIN} "${WEB_APP_ORIGIN}")
execute_process(COMMAND ${NPM} run --silent build -- --outDir ${OUT} --emptyOutDir --logLevel warn
                WORKING_DIRECTORY ${SRC} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "page build: npm run build failed (${rc})")
endif()
if(NOT EXISTS ${OUT}/index.html)
  message(FATAL_ERROR "page build: ${OUT}/index.html was not produced")
endif()
file(TOUCH ${STAMP})
