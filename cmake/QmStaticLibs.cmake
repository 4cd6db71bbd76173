# C libraries an executable can take from their static archives: SQLite,
# libcrypto and PCRE2. A program that sets the target property
# QM_STATIC_C_LIBS to ON links the archives Debian's -dev packages ship;
# every other program links the shared libraries as before. Linking them in
# saves the short-lived programs (the agents' hooks) loading, relocating and
# faulting in three shared libraries at every start.
#
# Include before find_package(SQLite3) and find_package(OpenSSL): the targets
# SQLite::SQLite3 and OpenSSL::Crypto are defined here, and the find modules
# leave targets that exist alone. Call qm_static_pcre2() after
# pkg_check_modules(PCRE2 ... IMPORTED_TARGET).

set(QM_STATIC_C_LIBS_WANTED "$<BOOL:$<TARGET_PROPERTY:QM_STATIC_C_LIBS>>")

# qm_static_or_shared(<target> <header> <shared names> <archive name> [<extra link items>...])
# An imported target linking the archive for programs that want it and the
# shared library for the rest; plain shared when there is no archive.
function(qm_static_or_shared target header shared_names archive)
  string(MAKE_C_IDENTIFIER "${target}" id)
  find_path(QM_${id}_INCLUDE_DIR ${header})
  find_library(QM_${id}_SHARED NAMES ${shared_names})
  find_library(QM_${id}_STATIC NAMES ${archive})
  if(NOT QM_${id}_INCLUDE_DIR OR NOT QM_${id}_SHARED)
    return()  # the find module reports what is missing
  endif()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${QM_${id}_INCLUDE_DIR}")
  if(QM_${id}_STATIC)
    target_link_libraries(${target} INTERFACE
      "$<IF:${QM_STATIC_C_LIBS_WANTED},${QM_${id}_STATIC};${ARGN},${QM_${id}_SHARED}>")
  else()
    target_link_libraries(${target} INTERFACE "${QM_${id}_SHARED}")
  endif()
endfunction()

qm_static_or_shared(SQLite::SQLite3 sqlite3.h sqlite3 libsqlite3.a m ${CMAKE_DL_LIBS} Threads::Threads)
qm_static_or_shared(OpenSSL::Crypto openssl/evp.h crypto libcrypto.a ${CMAKE_DL_LIBS} Threads::Threads)

# PCRE2's imported target from pkg-config, switched the same way.
function(qm_static_pcre2)
  find_library(QM_PCRE2_STATIC NAMES libpcre2-8.a HINTS ${PCRE2_LIBRARY_DIRS})
  if(NOT QM_PCRE2_STATIC OR NOT TARGET PkgConfig::PCRE2)
    return()
  endif()
  get_target_property(shared PkgConfig::PCRE2 INTERFACE_LINK_LIBRARIES)
  set_target_properties(PkgConfig::PCRE2 PROPERTIES
    INTERFACE_LINK_LIBRARIES "$<IF:${QM_STATIC_C_LIBS_WANTED},${QM_PCRE2_STATIC},${shared}>")
endfunction()

# qm_lean_start(<executable>)
# Start-up settings of a program that runs once per agent event: the static
# C libraries above, fmt's implementation compiled in (libfmt ships no
# archive; its headers hold the whole implementation). The program stays
# position-independent, so its own code keeps address randomisation.
# Sanitizer and fuzz builds keep the plain shared set-up. The program must
# not load libssl (through libcurl): that would bring the shared libcrypto
# beside the static one, so the build checks it.
function(qm_lean_start target)
  if(QM_SANITIZE OR QM_BUILD_FUZZ)
    return()
  endif()
  set_target_properties(${target} PROPERTIES QM_STATIC_C_LIBS ON)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/fmt_impl.cpp)
  target_link_options(${target} PRIVATE -Wl,-O1)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -P ${CMAKE_SOURCE_DIR}/cmake/QmCheckLeanStart.cmake
    VERBATIM)
endfunction()
