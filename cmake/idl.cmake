# tavel_idl(NAME idlfile [TLB] [DEPENDS files...])
# Runs widl on idlfile and produces NAME.h and NAME_i.c (and NAME.tlb with TLB)
# in the current binary folder. Sets NAME_HEADER, NAME_IID_SOURCE, NAME_TLB.
# A 64-bit build gets type libraries of the 64-bit system kind (SYS_WIN64),
# with the same GUIDs, names and members as the 32-bit ones.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  find_program(WIDL NAMES x86_64-w64-mingw32-widl widl REQUIRED)
  set(TAVEL_WIDL_KIND --win64)
  set(tavel_wine_dll_dir x86_64-windows)
else()
  find_program(WIDL NAMES i686-w64-mingw32-widl widl REQUIRED)
  set(TAVEL_WIDL_KIND --win32)
  set(tavel_wine_dll_dir i386-windows)
endif()
# The standard .idl files (libwine-dev) and stdole2.tlb (Wine's own DLL
# folder of the target architecture), looked for under the prefix that widl
# was installed in.
get_filename_component(tavel_tools_prefix "${WIDL}" DIRECTORY)
get_filename_component(tavel_tools_prefix "${tavel_tools_prefix}" DIRECTORY)
find_path(TAVEL_WINE_IDL_DIR oaidl.idl
  PATHS ${tavel_tools_prefix}/include
  PATH_SUFFIXES wine/wine/windows wine/windows
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(GLOB tavel_wine_dll_dirs LIST_DIRECTORIES true
  ${tavel_tools_prefix}/lib/*/wine/${tavel_wine_dll_dir} ${tavel_tools_prefix}/lib/wine/${tavel_wine_dll_dir})
find_path(TAVEL_WINE_TLB_DIR stdole2.tlb
  PATHS ${tavel_wine_dll_dirs}
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)

function(tavel_idl name idl)
  cmake_parse_arguments(ARG "TLB" "" "DEPENDS;INCLUDES" ${ARGN})
  get_filename_component(idl_abs ${idl} ABSOLUTE)
  set(out_h ${CMAKE_CURRENT_BINARY_DIR}/${name}.h)
  set(out_i ${CMAKE_CURRENT_BINARY_DIR}/${name}_i.c)
  set(outputs ${out_h} ${out_i})
  set(args ${TAVEL_WIDL_KIND} -I${TAVEL_WINE_IDL_DIR} -L${TAVEL_WINE_TLB_DIR} -h -H ${out_h} -u -U ${out_i})
  foreach(inc ${ARG_INCLUDES})
    list(APPEND args -I${inc})
  endforeach()
  if(ARG_TLB)
    set(out_t ${CMAKE_CURRENT_BINARY_DIR}/${name}.tlb)
    list(APPEND outputs ${out_t})
    list(APPEND args -t -T ${out_t})
    set(${name}_TLB ${out_t} PARENT_SCOPE)
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${WIDL} ${args} ${idl_abs}
    DEPENDS ${idl_abs} ${ARG_DEPENDS}
    COMMENT "widl ${name}"
    VERBATIM)
  set(${name}_HEADER ${out_h} PARENT_SCOPE)
  set(${name}_IID_SOURCE ${out_i} PARENT_SCOPE)
endfunction()
