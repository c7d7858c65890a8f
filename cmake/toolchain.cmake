# How the tree is compiled and linked, chosen for build time on a two-core CI machine (figures in the
# README). Included before any target is made.

# ccache, when present.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# lld links the large test programs several times faster than the default linker.
option(VELMORAN_LLD "Link with lld when the compiler accepts it" ON)
if(VELMORAN_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" VELMORAN_HAVE_LLD)
  if(VELMORAN_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Debug builds keep full debug information, but in .dwo files beside the objects: the archives and
# programs stay small and the linker does not copy it (gdb reads it from the build tree).
option(VELMORAN_SPLIT_DWARF "Debug builds put their debug information in .dwo files" ON)
if(VELMORAN_SPLIT_DWARF)
  # (No --gdb-index: lld's index of these programs is larger than the rest of them together.)
  add_compile_options($<$<CONFIG:Debug>:-gsplit-dwarf>)
endif()

# Thin archives: a static library lists its objects instead of copying them, which saves the copy on
# every rebuild of a library and half the disk space of the build tree.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()
