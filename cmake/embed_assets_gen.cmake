# Run with cmake -P by tramet_ui_embed_assets() (embed_assets.cmake):
#   -DASSET_DIR=<dir> -DOUTPUT=<file.cpp> -DFUNCTION=<name> [-DLITERAL_LIMIT=<bytes>]
#
# Each file's bytes go into a char array initialised from string literals of \x escapes, which
# compilers read far faster than a list of numbers. A literal longer than 65,535 characters is
# beyond what every compiler must accept, so files larger than LITERAL_LIMIT (at most that)
# use a list of character literals instead; an empty file is always a literal, since an array
# cannot have zero elements. Lengths come from sizeof, never from a terminating NUL, so files
# holding NUL bytes keep their full length.

cmake_minimum_required(VERSION 3.25)

foreach(required ASSET_DIR OUTPUT FUNCTION)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "embed_assets_gen: -D${required}=... is required")
  endif()
endforeach()

if(NOT DEFINED LITERAL_LIMIT)
  set(LITERAL_LIMIT 65535)
endif()
set(kBytesPerLine 32)

# Writes into `out` the hex dump `hex` (two digits a byte) as C++ initialiser text: adjacent
# string literals when `as_literal`, otherwise character literals separated by commas, with
# kBytesPerLine bytes a line. Each step is one regular expression over the whole dump: building
# the text line by line would copy the growing variable once per line.
function(hex_to_initializer hex as_literal out)
  if(as_literal)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" text "${hex}")
    math(EXPR line_chars "${kBytesPerLine} * 4")
    string(REPEAT "." ${line_chars} line_pattern)
    string(REGEX REPLACE "(${line_pattern})" "\\1\"\n    \"" text "${text}")
    set(text "    \"${text}\"")
    string(REGEX REPLACE "\n    \"\"$" "" text "${text}")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," text "${hex}")
    math(EXPR line_chars "${kBytesPerLine} * 7")
    string(REPEAT "." ${line_chars} line_pattern)
    string(REGEX REPLACE "(${line_pattern})" "\\1\n    " text "${text}")
    set(text "    ${text}")
    string(REGEX REPLACE "\n    $" "" text "${text}")
  endif()
  set(${out} "${text}\n" PARENT_SCOPE)
endfunction()

# Writes into `out` a string literal for `text`: as it is when it holds only plain characters,
# otherwise byte by byte as \x escapes.
function(key_literal text out)
  if(text MATCHES "^[A-Za-z0-9._/+ -]*$")
    set(${out} "\"${text}\"" PARENT_SCOPE)
    return()
  endif()
  string(HEX "${text}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  set(${out} "\"${hex}\"" PARENT_SCOPE)
endfunction()

set(keys "")
if(IS_DIRECTORY "${ASSET_DIR}")
  file(GLOB_RECURSE keys LIST_DIRECTORIES false RELATIVE "${ASSET_DIR}" "${ASSET_DIR}/*")
endif()
foreach(key IN LISTS keys)
  if(key MATCHES ";")
    message(FATAL_ERROR "embed_assets_gen: unsupported character in asset name: ${key}")
  endif()
endforeach()
# CMake compares strings with std::string's operator<, which orders bytes as unsigned values:
# the same order as std::string_view in the lookup.
list(SORT keys COMPARE STRING CASE SENSITIVE)
list(LENGTH keys count)

set(body "")
set(rows "")
set(index 0)
foreach(key IN LISTS keys)
  file(READ "${ASSET_DIR}/${key}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  if(size EQUAL 0 OR size LESS_EQUAL LITERAL_LIMIT)
    hex_to_initializer("${hex}" TRUE init)
    string(REGEX REPLACE "\n$" "" init "${init}")
    string(APPEND body "constexpr char kData${index}[] =\n${init};\n\n")
    set(length "sizeof(kData${index}) - 1")
  else()
    hex_to_initializer("${hex}" FALSE init)
    string(APPEND body "constexpr char kData${index}[] = {\n${init}};\n\n")
    set(length "sizeof(kData${index})")
  endif()
  key_literal("${key}" key_text)
  string(APPEND rows "    Asset{${key_text}, std::string_view(kData${index}, ${length})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated at build time by cmake/embed_assets_gen.cmake from the files under\n")
string(APPEND text "// ${ASSET_DIR}; do not edit.\n")
string(APPEND text "#include <array>\n#include <span>\n#include <string_view>\n\n")
string(APPEND text "#include \"assets/embedded.hpp\"\n\n")
string(APPEND text "namespace drovik_tramet_ui::assets {\nnamespace {\n\n")
string(APPEND text "${body}")
if(count EQUAL 0)
  string(APPEND text "constexpr std::array<Asset, 0> kAssets{};\n")
else()
  string(APPEND text "constexpr std::array<Asset, ${count}> kAssets{{\n${rows}}};\n")
endif()
string(APPEND text "\nstatic_assert(assets_sorted(kAssets));\n\n}  // namespace\n\n")
string(APPEND text "std::span<const Asset> ${FUNCTION}() { return kAssets; }\n\n")
string(APPEND text "}  // namespace drovik_tramet_ui::assets\n")

file(WRITE "${OUTPUT}" "${text}")
