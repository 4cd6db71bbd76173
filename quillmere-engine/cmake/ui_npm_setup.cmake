# Installs the browser tests' npm packages (playwright-core, pinned by
# package-lock.json) into tests/ui/node_modules once.
# Run as: cmake -DDIR=<tests/ui> -DNPM=<npm> -P ui_npm_setup.cmake
if(EXISTS "${DIR}/node_modules/playwright-core/package.json")
  return()
endif()
execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${DIR} (${rc})")
endif()
