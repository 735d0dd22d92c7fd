# Build-time generators of the desktop (build settings, embedded web UI). They run under Debian's python, the
# one that has the html5lib and brotli modules.
enable_language(ASM)
set(VELMOR_BUILD_PYTHON /usr/bin/python3 CACHE FILEPATH "Python that runs the build's generators")

# velmor_embed_web_ui(<library> <folder> [FUNCTION <qualified name>])
# An object library that carries every file of <folder>: the framework layer's compressed asset table with the
# policy hashes, and the local server's uncompressed copy, both returned by one function
# (const desktop::app_config::WebUi& <name>(), default desktop::app_config::embedded_web_ui). The build checks
# only what the folder is made of (regular files and folders with UTF-8 names); whether it is a working web UI
# is found at run time.
function(velmor_embed_web_ui library folder)
  cmake_parse_arguments(ARG "" "FUNCTION" "" ${ARGN})
  if(NOT ARG_FUNCTION)
    set(ARG_FUNCTION desktop::app_config::embedded_web_ui)
  endif()
  get_filename_component(folder "${folder}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${library}")
  file(MAKE_DIRECTORY "${out}")
  add_custom_command(
    OUTPUT "${out}/stamp" "${out}/web_ui.S" "${out}/web_ui.cpp"
    COMMAND "${VELMOR_BUILD_PYTHON}" "${PROJECT_SOURCE_DIR}/cmake/embed_web_ui.py"
      --folder "${folder}" --function "${ARG_FUNCTION}" --out-dir "${out}"
      --depfile "${out}/stamp.d" --stamp "${out}/stamp"
    DEPFILE "${out}/stamp.d"
    DEPENDS "${PROJECT_SOURCE_DIR}/cmake/embed_web_ui.py" "${folder}"
    COMMENT "Embedding the web UI folder ${folder}" VERBATIM)
  set_source_files_properties("${out}/web_ui.S" PROPERTIES LANGUAGE ASM)
  # Objects, not an archive: the program carries the table even before anything refers to it.
  add_library(${library} OBJECT "${out}/web_ui.S" "${out}/web_ui.cpp")
  # The index only fills in records of headers; whoever reads the tables links the layer.
  target_link_libraries(${library} PUBLIC velmor_options)
endfunction()
