# pv_asset_table(<target> DIR <folder> NAMESPACE <ns> FUNCTION <name> [DEPENDS <files or targets>...])
#
# A static library holding every file below <folder>, compressed with Brotli,
# as `const shell::AssetTable& <ns>::<name>()`, declared in "<target>.hpp"
# (on the target's include path). Keys are the files' paths from the folder
# ("/index.html"). The table is made again when a file that existed at
# configure time changes, or when one of DEPENDS does (a stamp of the step
# that writes the folder, such as an npm build).
function(pv_asset_table target)
  cmake_parse_arguments(A "" "DIR;NAMESPACE;FUNCTION" "DEPENDS" ${ARGN})
  if(NOT A_DIR OR NOT A_NAMESPACE OR NOT A_FUNCTION)
    message(FATAL_ERROR "pv_asset_table(${target}) needs DIR, NAMESPACE and FUNCTION")
  endif()
  get_filename_component(dir "${A_DIR}" ABSOLUTE)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${dir}/*")
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_generated")
  set(out "${out_dir}/${target}.cpp")
  add_custom_command(
    OUTPUT "${out}" "${out_dir}/${target}.hpp"
    COMMAND shell_asset_table_gen "${dir}" "${out}" ${A_NAMESPACE} ${A_FUNCTION}
    DEPENDS shell_asset_table_gen ${files} ${A_DEPENDS}
    COMMENT "Compressing the assets of ${dir}"
    VERBATIM)
  add_library(${target} STATIC "${out}")
  target_include_directories(${target} PUBLIC "${out_dir}" "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${target} PUBLIC shell_assets)
endfunction()
