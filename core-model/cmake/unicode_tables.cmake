# Unicode property and lower-case tables of core_model::unicode, generated
# from Debian's unicode-data files into the build tree.
set(QM_UNICODE_DIR /usr/share/unicode CACHE PATH "Directory of the Unicode data files (UnicodeData.txt, ...)")
if(NOT EXISTS "${QM_UNICODE_DIR}/UnicodeData.txt")
  message(FATAL_ERROR "UnicodeData.txt not found in ${QM_UNICODE_DIR} (install unicode-data with scripts/bootstrap, or set QM_UNICODE_DIR)")
endif()

set(_qm_uni_inputs
  ${QM_UNICODE_DIR}/UnicodeData.txt
  ${QM_UNICODE_DIR}/DerivedCoreProperties.txt
  ${QM_UNICODE_DIR}/PropList.txt
  ${QM_UNICODE_DIR}/SpecialCasing.txt)
set(_qm_uni_gen ${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_unicode_tables.py)
set(_qm_uni_out ${CMAKE_CURRENT_BINARY_DIR}/generated/core_model_unicode_tables.hpp)

add_custom_command(
  OUTPUT ${_qm_uni_out}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND ${QM_SYSTEM_PYTHON} ${_qm_uni_gen} ${QM_UNICODE_DIR} ${_qm_uni_out}
  DEPENDS ${_qm_uni_inputs} ${_qm_uni_gen}
  COMMENT "Generating the Unicode tables"
  VERBATIM)

# Listing the header as a source makes every core_model object wait for it.
target_sources(core_model PRIVATE ${_qm_uni_out})
set_source_files_properties(${_qm_uni_out} PROPERTIES GENERATED TRUE HEADER_FILE_ONLY TRUE)
