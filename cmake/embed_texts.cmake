# Embeds text files (page scripts) into a library at build time, so they live in the tree as files
# of their own (readable, lintable, runnable by themselves) and still ship inside the binary.
#
#   quorvane_embed_texts(<target> DIR <folder> GLOB <pattern> HEADER <include path>
#                        FUNCTION <qualified name> OUTPUT <file name> [CHECK_WITH_NODE])
#
# generates <OUTPUT> in the current binary folder: it includes HEADER and defines
# `std::span<const EmbeddedText> FUNCTION()` with one {name, text} entry per file (name without its
# extension, sorted by name), each text as a raw string literal. With CHECK_WITH_NODE every file also
# gets a CTest test that runs `node --check` on it.
set(QUORVANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_texts_generate.cmake)

function(quorvane_embed_texts target)
  cmake_parse_arguments(ARG "CHECK_WITH_NODE" "DIR;GLOB;HEADER;FUNCTION;OUTPUT" "" ${ARGN})
  file(GLOB inputs CONFIGURE_DEPENDS ${ARG_DIR}/${ARG_GLOB})
  list(SORT inputs)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DDIR=${ARG_DIR} -DGLOB=${ARG_GLOB} -DHEADER=${ARG_HEADER}
            -DFUNCTION=${ARG_FUNCTION} -DOUTPUT=${output} -P ${QUORVANE_EMBED_SCRIPT}
    DEPENDS ${inputs} ${QUORVANE_EMBED_SCRIPT}
    COMMENT "Embedding ${ARG_GLOB} of ${ARG_DIR}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  if(ARG_CHECK_WITH_NODE)
    foreach(input IN LISTS inputs)
      get_filename_component(name ${input} NAME_WE)
      add_test(NAME ${target}.script.${name}.syntax COMMAND ${NODE_EXECUTABLE} --check ${input})
      set_tests_properties(${target}.script.${name}.syntax PROPERTIES LABELS scripts)
    endforeach()
  endif()
endfunction()
