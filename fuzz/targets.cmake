# The fuzz targets; included from fuzz/CMakeLists.txt, or by fuzz/standalone.cmake at the end
# of the top-level directory. Paths are relative to this file, so either way works.
if(TARGET fuzz_targets)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(WARNING "fuzz targets need clang (libFuzzer); skipped with ${CMAKE_CXX_COMPILER_ID}")
  return()
endif()

set(TRAMET_FUZZ_SANITIZERS "address,undefined" CACHE STRING "Sanitizers of the fuzz build")
# clang 14 cannot emit the function-type check of -fsanitize=function for coroutine lambdas
# ("Cannot represent a difference across sections"); every other check of undefined stays.
set(fuzz_instrument -fsanitize=fuzzer-no-link,${TRAMET_FUZZ_SANITIZERS}
                    -fno-sanitize=function -fno-sanitize-recover=all -fno-omit-frame-pointer -g)

# The code under test gets the coverage instrumentation and the sanitizers too, not just the
# fuzz entry points.
foreach(lib ui_core ui_log ui_http ui_api_core ui_api ui_templates ui_assets ui_static_files ui_routes)
  target_compile_options(${lib} PRIVATE ${fuzz_instrument})
endforeach()

set(TRAMET_FUZZ_OUTPUT_DIR "${PROJECT_BINARY_DIR}/fuzz")

function(tramet_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,${TRAMET_FUZZ_SANITIZERS}
                                         -fno-sanitize=function -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,${TRAMET_FUZZ_SANITIZERS})
  target_link_libraries(${name} PRIVATE ${F_LIBS} ui_warnings)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TRAMET_FUZZ_OUTPUT_DIR}")
  set_property(GLOBAL APPEND PROPERTY TRAMET_FUZZ_TARGETS ${name})
endfunction()

tramet_fuzz_target(fuzz_connection SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_connection.cpp
                   LIBS ui_http ui_api ui_routes ui_templates)
target_compile_definitions(fuzz_connection PRIVATE
  TRAMET_FUZZ_TEMPLATE_DIR="${PROJECT_SOURCE_DIR}/templates")
tramet_fuzz_target(fuzz_templates SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_templates.cpp LIBS ui_templates)
tramet_fuzz_target(fuzz_url SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_url.cpp LIBS ui_api)
tramet_fuzz_target(fuzz_log_escape SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_log_escape.cpp LIBS ui_log)
tramet_fuzz_target(fuzz_proxy_answer SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_proxy_answer.cpp LIBS ui_api)

get_property(all_fuzz GLOBAL PROPERTY TRAMET_FUZZ_TARGETS)
add_custom_target(fuzz_targets DEPENDS ${all_fuzz})
