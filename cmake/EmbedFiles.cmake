# patch_embed_file(<output.cpp> SYMBOL <name> INPUT <file> [DEPENDS <targets or files>...])
#
# Generates, at build time, a C++ source defining the bytes of <file> as
#   extern const unsigned char <name>[];   extern const size_t <name>_size;
# regenerated whenever <file> (or anything in DEPENDS) changes. The same script, run with
# cmake -P, does the conversion.

set(PATCH_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(patch_embed_file output)
  cmake_parse_arguments(ARG "" "SYMBOL;INPUT" "DEPENDS" ${ARGN})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DEMBED_INPUT=${ARG_INPUT} -DEMBED_OUTPUT=${output}
            -DEMBED_SYMBOL=${ARG_SYMBOL} -P ${PATCH_EMBED_SCRIPT}
    DEPENDS ${ARG_INPUT} ${PATCH_EMBED_SCRIPT} ${ARG_DEPENDS}
    COMMENT "Embedding ${ARG_INPUT}"
    VERBATIM)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED EMBED_INPUT)
  if(NOT EMBED_SYMBOL MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "EmbedFiles: '${EMBED_SYMBOL}' is not a C++ identifier")
  endif()
  file(READ "${EMBED_INPUT}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  if(size EQUAL 0)
    # A C++ array cannot be empty; the size says there is nothing.
    set(body "0")
  else()
    # Two regular-expression passes over the whole text: fast enough for a few hundred KB,
    # where a loop over the bytes in CMake's language would take minutes.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
    string(REPEAT "0x..," 16 line)
    string(REGEX REPLACE "(${line})" "\\1\n" body "${body}")
  endif()
  get_filename_component(name "${EMBED_INPUT}" NAME)
  file(WRITE "${EMBED_OUTPUT}.tmp"
       "// Generated from ${name}; do not edit.\n"
       "#include <stddef.h>\n\n"
       "extern const unsigned char ${EMBED_SYMBOL}[];\n"
       "extern const size_t ${EMBED_SYMBOL}_size;\n\n"
       "const unsigned char ${EMBED_SYMBOL}[] = {\n${body}\n};\n"
       "const size_t ${EMBED_SYMBOL}_size = ${size};\n")
  file(RENAME "${EMBED_OUTPUT}.tmp" "${EMBED_OUTPUT}")
endif()
