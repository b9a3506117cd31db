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

  # A module of several files is compiled as a few larger units (a unity
  # build): the headers and templates its files share are compiled once per
  # unit instead of once per file. The files of a unit share their file-local
  # names, so a helper that several files need is defined once, in the
  # module's header.
  list(LENGTH sources source_count)
  if(source_count GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${modname}")
  # The module's dotted name, for the sources that ask for it. Given to those
  # sources only: a definition that differs between modules on every command
  # line would make the shared precompiled header unusable for all but one.
  foreach(src IN LISTS sources)
    file(STRINGS "${src}" uses REGEX "BRINDLECAP_MODULE_NAME" LIMIT_COUNT 1)
    if(uses)
      set_property(SOURCE "${src}" APPEND PROPERTY COMPILE_DEFINITIONS BRINDLECAP_MODULE_NAME="${dotted}")
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE brindlecap_py brindlecap_core)

  # One precompiled header for every module: the first module compiles it and
  # the others reuse it, which needs the same definitions on every command
  # line (so no <target>_EXPORTS definition either, which nothing reads).
  set_target_properties(${target} PROPERTIES DEFINE_SYMBOL "")
  get_property(pch_host GLOBAL PROPERTY BRINDLECAP_PCH_HOST)
  if(pch_host)
    target_precompile_headers(${target} REUSE_FROM ${pch_host})
  else()
    target_precompile_headers(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/module_pch.hpp")
    set_property(GLOBAL PROPERTY BRINDLECAP_PCH_HOST ${target})
  endif()

  # $ORIGIN/../.. up to the package root, then _libs.
  string(REGEX MATCHALL "/" slashes "${moddir}")
  set(up "")
  foreach(s IN LISTS slashes)
    string(APPEND up "../")
  endforeach()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${up}_libs")
  install(TARGETS ${target} LIBRARY DESTINATION "${moddir}")
endfunction()
