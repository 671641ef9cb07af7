# embed_scripts(<target> <symbol> file...)
# Carries the given files byte for byte inside <target>: a generated source
# defines `extern const EmbeddedScript <symbol>[]`, one entry per file in
# the order given, ended by an entry with a null name.
function(embed_scripts target symbol)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp")
  set(files "")
  foreach(f IN LISTS ARGN)
    get_filename_component(abs "${f}" ABSOLUTE)
    list(APPEND files "${abs}")
  endforeach()
  string(REPLACE ";" "|" joined "${files}")
  add_custom_command(OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DOUT=${out}" "-DSYM=${symbol}" "-DFILES=${joined}"
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_gen.cmake"
    DEPENDS ${files} "${PROJECT_SOURCE_DIR}/cmake/embed_gen.cmake"
    COMMENT "Embedding scripts into ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
