# Runs the page build or the page tests in web/, installing the npm packages
# first when node_modules is missing or older than the lock file.
#   cmake -DNPM=<npm> -DWEB_DIR=<web> -DDIST_DIR=<dist> -DDIST_COPY=<copy> -P page_build.cmake
#       the page build into DIST_DIR, then a copy of it into DIST_COPY
#   cmake -DNPM=<npm> -DWEB_DIR=<web> -DMODE=test -P page_build.cmake
#       the page tests
# Every build folder shares web/node_modules and dist/, so both run under a
# lock on web/.
if(NOT DEFINED MODE)
  set(MODE build)
endif()

file(LOCK ${WEB_DIR}/.page-build.lock GUARD PROCESS TIMEOUT 1200 RESULT_VARIABLE locked)
if(NOT locked EQUAL 0)
  message(FATAL_ERROR "page ${MODE}: cannot lock ${WEB_DIR}: ${locked}")
endif()

function(npm)
  execute_process(COMMAND ${NPM} ${ARGN} WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "page ${MODE}: npm ${ARGN} failed (${status})")
  endif()
endfunction()

# npm keeps a copy of the installed tree's lock under node_modules; an older
# one means the package list changed since the last install.
set(installed ${WEB_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${WEB_DIR}/package-lock.json IS_NEWER_THAN ${installed}
   OR ${WEB_DIR}/package.json IS_NEWER_THAN ${installed})
  npm(ci --no-audit --no-fund)
endif()

if(MODE STREQUAL "test")
  npm(exec --no -- vitest run)
else()
  # The build's game site, for the main page's links, and its player host,
  # which the player page frames (both read by the pages at build time).
  set(ENV{VITE_QUORVIN_SITE_URL} "${SITE_URL}")
  set(ENV{VITE_QUORVIN_PLAYER_ORIGIN} "${PLAYER_ORIGIN}")
  npm(run build)
  file(REMOVE_RECURSE ${DIST_COPY})
  file(COPY ${DIST_DIR}/ DESTINATION ${DIST_COPY})
endif()
