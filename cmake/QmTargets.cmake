# The test and fuzz programs of a library, set up the same way for every
# library. Call from the library's own CMakeLists.txt.

# qm_add_tests(<name> LINK <libraries...> [DEFINES <definitions...>] [DEPENDS <targets...>])
# One GoogleTest program from every tests/**/*.cpp of the library (the
# folders mirror the library's areas); it sees the library's src/ folder, the
# helpers at the top of its tests/ folder and the shared test helpers
# (core_model_testsupport), and QM_TEST_DIR names its tests/ folder. The
# tests include the library's private headers, so they link its private
# dependencies too: a class then has one layout in the library and the test
# (simdjson's SIMDJSON_THREADS_ENABLED, for one, comes with its target).
function(qm_add_tests name)
  if(NOT QM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINK;DEFINES;DEPENDS")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${arg_LINK} core_model_testsupport
    GTest::gtest_main GTest::gmock fmt::fmt)
  foreach(lib IN LISTS arg_LINK)
    if(TARGET ${lib})
      get_target_property(private_deps ${lib} LINK_LIBRARIES)
      if(private_deps)
        target_link_libraries(${name} PRIVATE ${private_deps})
      endif()
    endif()
  endforeach()
  target_compile_definitions(${name} PRIVATE
    QM_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests" ${arg_DEFINES})
  if(arg_DEPENDS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

# qm_add_fuzzers(LINK <libraries...>)
# One libFuzzer program per fuzz/*_fuzz.cpp of the library, named after its
# file and put at the top of the build folder; `qm_fuzz` builds them all.
# Only with QM_BUILD_FUZZ, where every library is compiled with coverage
# feedback and the sanitizers.
function(qm_add_fuzzers)
  if(NOT QM_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "LINK")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PRIVATE ${arg_LINK})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
    add_dependencies(qm_fuzz ${name})
  endforeach()
endfunction()
