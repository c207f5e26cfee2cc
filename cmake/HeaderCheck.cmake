# Every header compiles on its own: for each header of a folder, a source file that includes only
# it, built with the include paths and definitions of the target that owns the folder.
function(nubis_check_headers target)
  set(sources)
  foreach(dir IN LISTS ARGN)
    file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.h)
    foreach(header IN LISTS headers)
      get_filename_component(name ${header} NAME_WE)
      string(MAKE_C_IDENTIFIER "${dir}" folder)
      set(source ${CMAKE_BINARY_DIR}/header_check/${folder}/${name}.cpp)
      file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n")
      list(APPEND sources ${source})
    endforeach()
  endforeach()
  add_library(${target}_headers OBJECT ${sources})
  target_include_directories(${target}_headers
                             PRIVATE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${target}_headers
                             PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
  target_compile_options(${target}_headers PRIVATE $<TARGET_PROPERTY:${target},COMPILE_OPTIONS>)
endfunction()
