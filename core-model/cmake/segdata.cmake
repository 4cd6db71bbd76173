# Segmenter data: jieba's dictionary and HMM tables, packed by
# tools/segdata_gen.py into one flat blob and assembled, uncompressed, into
# core_model with .incbin, so that it is read in place from the mapped binary
# with no step at start. Everything lives in the build tree.
set(QM_JIEBA_DIR "" CACHE PATH "Directory of the jieba data files (dict.txt, finalseg/)")
if(NOT QM_JIEBA_DIR)
  execute_process(
    COMMAND ${QM_SYSTEM_PYTHON} -c "import importlib.util as u, os; s = u.find_spec('jieba'); print(os.path.dirname(s.origin) if s else '')"
    OUTPUT_VARIABLE _qm_jieba_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _qm_jieba_dir AND EXISTS /usr/lib/python3/dist-packages/jieba/dict.txt)
    set(_qm_jieba_dir /usr/lib/python3/dist-packages/jieba)
  endif()
  set(QM_JIEBA_DIR "${_qm_jieba_dir}" CACHE PATH "Directory of the jieba data files (dict.txt, finalseg/)" FORCE)
endif()
if(NOT EXISTS "${QM_JIEBA_DIR}/dict.txt")
  message(FATAL_ERROR "jieba's dict.txt not found (install python3-jieba with scripts/bootstrap, or set QM_JIEBA_DIR)")
endif()
set(_qm_seg_inputs
  ${QM_JIEBA_DIR}/dict.txt
  ${QM_JIEBA_DIR}/finalseg/prob_start.py
  ${QM_JIEBA_DIR}/finalseg/prob_trans.py
  ${QM_JIEBA_DIR}/finalseg/prob_emit.py)
set(_qm_seg_dir ${CMAKE_CURRENT_BINARY_DIR}/generated/segment)
set(_qm_seg_gen ${CMAKE_CURRENT_SOURCE_DIR}/tools/segdata_gen.py)
set(_qm_seg_embed ${CMAKE_CURRENT_SOURCE_DIR}/tools/segdata_embed.cmake)

add_custom_command(
  OUTPUT ${_qm_seg_dir}/segdata.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_qm_seg_dir}
  COMMAND ${QM_SYSTEM_PYTHON} ${_qm_seg_gen} ${_qm_seg_inputs} ${_qm_seg_dir}/segdata.bin
  DEPENDS ${_qm_seg_inputs} ${_qm_seg_gen}
  COMMENT "Packing the segmenter dictionary"
  VERBATIM)

# The assembler pulls the blob in; the generated source carries the blob's
# hash so that compiler caches see a new object whenever the data changes.
add_custom_command(
  OUTPUT ${_qm_seg_dir}/segdata_blob.cpp
  COMMAND ${CMAKE_COMMAND} -DBLOB=${_qm_seg_dir}/segdata.bin -DOUT=${_qm_seg_dir}/segdata_blob.cpp -P ${_qm_seg_embed}
  DEPENDS ${_qm_seg_dir}/segdata.bin ${_qm_seg_embed}
  COMMENT "Embedding the segmenter dictionary"
  VERBATIM)

target_sources(core_model PRIVATE ${_qm_seg_dir}/segdata_blob.cpp)
set_source_files_properties(${_qm_seg_dir}/segdata_blob.cpp PROPERTIES
  GENERATED TRUE
  OBJECT_DEPENDS ${_qm_seg_dir}/segdata.bin)
