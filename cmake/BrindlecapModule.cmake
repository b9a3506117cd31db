# brindlecap_add_module(<dotted.name>)
#
# Adds one extension module of the package. Its sources are
# cpp/modules/<a/b/c>.cpp, or every .cpp under the folder cpp/modules/<a/b/c>/;
# the module is installed as <a/b/c>.<ext> with an RPATH that finds the
# package's shared libraries in brindlecap/_libs.
function(brindlecap_add_module dotted)
  string(REPLACE "." "/" relpath "${dotted}")
  string(REPLACE "." "_" target "${dotted}")
  get_filename_component(modname "${relpath}" NAME)
  get_filename_component(moddir "${relpath}" DIRECTORY)

  set(src_file "${PROJECT_SOURCE_DIR}/cpp/modules/${relpath}.cpp")
  set(src_dir "${PROJECT_SOURCE_DIR}/cpp/modules/${relpath}")
  if(EXISTS "${src_file}")
    set(sources "${src_file}")
  elseif(IS_DIRECTORY "${src_dir}")
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${src_dir}/*.cpp")
  else()
    message(FATAL_ERROR "no sources for module ${dotted} (looked for ${src_file} and ${src_dir}/)")
  endif()

  # Release modules are stripped; the sanitizer build keeps symbols and debug
  # information so that its reports name file and line.
  set(strip "")
  if(BRINDLECAP_SANITIZE)
    set(strip NOSTRIP)
  endif()
  nanobind_add_module(${target} NB_SHARED NOMINSIZE ${strip} ${sources})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${modname}")
  target_compile_definitions(${target} PRIVATE BRINDLECAP_MODULE_NAME="${dotted}")
  target_link_libraries(${target} PRIVATE brindlecap_py brindlecap_core)

  # $ORIGIN/../.. up to the package root, then _libs.
  string(REGEX MATCHALL "/" slashes "${moddir}")
  set(up "")
  foreach(s IN LISTS slashes)
    string(APPEND up "../")
  endforeach()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${up}_libs")
  install(TARGETS ${target} LIBRARY DESTINATION "${moddir}")
endfunction()
