# Compiles a directory of files into the program: tramet_ui_embed_assets() writes, at build time,
# a C++ source that defines a table of drovik_tramet_ui::assets::Asset entries (see
# src/assets/embedded.hpp), one per file below DIRECTORY, keyed by its path relative to that
# directory with "/" separators and sorted by key byte-wise.
#
#   tramet_ui_embed_assets(OUTPUT <file.cpp> DIRECTORY <dir> FUNCTION <name>
#                          [LITERAL_LIMIT <bytes>])
#
# The source defines `std::span<const Asset> <name>()` in namespace drovik_tramet_ui::assets; add
# OUTPUT to a target that can include "assets/embedded.hpp". The command depends on every file
# found, and the glob re-runs configuration when files are added or removed, so any change to
# the directory rebuilds the table. Files up to LITERAL_LIMIT bytes (default 65535, the longest
# string literal every compiler must accept) are written as string literals, larger ones as
# lists of character literals; tests lower it to cover both forms with small files.

set(TRAMET_UI_EMBED_ASSETS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_assets_gen.cmake")

function(tramet_ui_embed_assets)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "OUTPUT;DIRECTORY;FUNCTION;LITERAL_LIMIT" "")
  foreach(required OUTPUT DIRECTORY FUNCTION)
    if(NOT arg_${required})
      message(FATAL_ERROR "tramet_ui_embed_assets: ${required} is required")
    endif()
  endforeach()
  if(NOT DEFINED arg_LITERAL_LIMIT)
    set(arg_LITERAL_LIMIT 65535)
  endif()
  if(NOT arg_LITERAL_LIMIT MATCHES "^[0-9]+$" OR arg_LITERAL_LIMIT GREATER 65535)
    message(FATAL_ERROR "tramet_ui_embed_assets: LITERAL_LIMIT must be 0 to 65535")
  endif()
  if(NOT arg_FUNCTION MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "tramet_ui_embed_assets: FUNCTION is not an identifier: ${arg_FUNCTION}")
  endif()

  # The glob only feeds DEPENDS and re-configuration; the generator globs again itself, so the
  # file list never has to pass through a command line.
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${arg_DIRECTORY}/*")
  list(SORT files)

  # A removed file leaves every remaining dependency older than the table, so the list itself is
  # a dependency too: rewritten whenever it changes, which happens only at configuration.
  set(list_file "${arg_OUTPUT}.files")
  string(REPLACE ";" "\n" listing "${files}")
  set(old_listing "")
  if(EXISTS "${list_file}")
    file(READ "${list_file}" old_listing)
  endif()
  if(NOT old_listing STREQUAL "${listing}\n")
    file(WRITE "${list_file}" "${listing}\n")
  endif()

  add_custom_command(
    OUTPUT "${arg_OUTPUT}"
    COMMAND "${CMAKE_COMMAND}"
            "-DASSET_DIR=${arg_DIRECTORY}"
            "-DOUTPUT=${arg_OUTPUT}"
            "-DFUNCTION=${arg_FUNCTION}"
            "-DLITERAL_LIMIT=${arg_LITERAL_LIMIT}"
            -P "${TRAMET_UI_EMBED_ASSETS_SCRIPT}"
    DEPENDS ${files} "${list_file}" "${TRAMET_UI_EMBED_ASSETS_SCRIPT}"
    COMMENT "Embedding the files under ${arg_DIRECTORY}"
    VERBATIM)
endfunction()
