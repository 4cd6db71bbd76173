# cmake -DPROGRAM=<file> -P QmCheckLeanStart.cmake
# Fails when a program built with qm_lean_start needs a shared library that
# duplicates one it links statically.
execute_process(COMMAND readelf -d "${PROGRAM}" OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${PROGRAM}")
endif()
foreach(lib libcurl libssl libcrypto libsqlite3 libpcre2-8 libfmt)
  if(dyn MATCHES "NEEDED[^\n]*\\[${lib}\\.so")
    message(FATAL_ERROR "${PROGRAM} needs ${lib}.so but links the static C libraries (qm_lean_start): "
                        "keep the code that uses it out of this program, or drop qm_lean_start")
  endif()
endforeach()
