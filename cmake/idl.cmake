# tavel_idl(NAME idlfile [TLB] [DEPENDS files...])
# Runs widl on idlfile and produces NAME.h and NAME_i.c (and NAME.tlb with TLB)
# in the current binary folder. Sets NAME_HEADER, NAME_IID_SOURCE, NAME_TLB.
# A 64-bit build gets type libraries of the 64-bit system kind (SYS_WIN64),
# with the same GUIDs, names and members as the 32-bit ones.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  find_program(WIDL NAMES x86_64-w64-mingw32-widl widl REQUIRED)
  set(TAVEL_WIDL_KIND --win64)
  set(TAVEL_WINE_TLB_DIR /usr/lib/x86_64-linux-gnu/wine/x86_64-windows CACHE PATH "where stdole2.tlb lives")
else()
  find_program(WIDL NAMES i686-w64-mingw32-widl widl REQUIRED)
  set(TAVEL_WIDL_KIND --win32)
  set(TAVEL_WINE_TLB_DIR /usr/lib/i386-linux-gnu/wine/i386-windows CACHE PATH "where stdole2.tlb lives")
endif()
set(TAVEL_WINE_IDL_DIR /usr/include/wine/wine/windows CACHE PATH "standard .idl files")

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
