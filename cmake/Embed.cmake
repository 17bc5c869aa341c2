# Compiles files into the executable: velmdoc_embed(<target> <namespace-name> <base-dir> <files...>)
# generates a source exposing `std::optional<std::string_view> <name>::Find(std::string_view path)`
# where path is relative to base-dir.
function(velmdoc_embed target name base_dir)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}_embedded.cc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAME=${name} -DBASE=${base_dir}
            "-DFILES=${ARGN}" -P ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    DEPENDS ${ARGN} ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
