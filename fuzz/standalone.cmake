# Included as CMAKE_PROJECT_drovik_tramet_ui_INCLUDE by fuzz/run: adds the fuzz targets at the
# end of the top-level directory when the top-level CMakeLists.txt has not added it itself.
function(tramet_fuzz_add_if_missing)
  if(NOT TARGET fuzz_targets)
    include("${CMAKE_SOURCE_DIR}/fuzz/targets.cmake")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL tramet_fuzz_add_if_missing)
