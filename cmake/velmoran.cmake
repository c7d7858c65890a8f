# Project conventions for libraries, programs and tests.
#
# A folder's CMakeLists.txt calls velmoran_library() once: the library is made of the folder's
# *.cpp files (not recursive) except *_test.cpp and *_main.cpp. Test files sit beside their code as
# name_test.cpp and name their CTest label on one of their first lines:
#     // test-label: store
# All test files of a folder that share a label are compiled as the object library
# <folder>_<label>_tests (folder path with "_" for "/"), which the folder's CMakeLists.txt may give
# definitions or dependencies. All such object libraries of one label, from the whole tree, are linked
# into one test program build/tests/<label>_tests (see velmoran_test_programs), and every GoogleTest
# case in it becomes one CTest test carrying that label. One program per label, not per folder, keeps
# the number of large links flat as folders are added.

set(VELMORAN_WARNINGS -Wall -Wextra -Werror=unused-result)

# Unity build: the sources of a library (and the tests of a folder and label) are compiled in batches
# of a few files, one compiler run per batch, so that the heavy headers they share (nlohmann, fmt,
# GoogleTest, the standard library) are parsed and their templates instantiated once per batch instead
# of once per file. This halves the compile time of the tree. The price is a rule for the sources:
# files of one folder must not define the same name at namespace scope, anonymous namespaces and
# `static` included (a helper `quote()` in two files of a folder is an error: give one a more
# precise name). A file that cannot follow it yet is named in UNITY_SKIP and compiled alone.
# -DVELMORAN_UNITY=OFF builds file by file (which also finds a file that misses an #include it
# receives from a neighbour in its batch).
option(VELMORAN_UNITY "Compile each library's sources in batches (unity build)" ON)
set(VELMORAN_UNITY_BATCH 6 CACHE STRING "Sources per unity batch")

function(_velmoran_unity target)
  if(NOT VELMORAN_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMORAN_UNITY_BATCH})
  foreach(f IN LISTS ARGN)
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  # Generated sources (the packed assets) that the folder adds later stay out of the batches, so that
  # a new UI build does not recompile the files batched with them.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _velmoran_unity_skip_generated [[${target}]])")
endfunction()

function(_velmoran_unity_skip_generated target)
  get_target_property(sources ${target} SOURCES)
  foreach(s IN LISTS sources)
    get_source_file_property(generated ${s} GENERATED)
    if(generated)
      set_source_files_properties(${s} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

function(_velmoran_resolve_libs out)
  set(result)
  foreach(item IN LISTS ARGN)
    if(DEFINED VELMORAN_LIB_${item})
      list(APPEND result ${VELMORAN_LIB_${item}})
    elseif(TARGET velmoran_${item})
      list(APPEND result velmoran_${item})
    else()
      list(APPEND result ${item})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# velmoran_library(NAME <name> [DEPS <velmoran libs, e.g. core_json>] [LINK_ONLY <those of DEPS no source includes>]
#                  [HEADERS_OF <velmoran libs whose headers alone it includes, never linked: a module's table>]
#                  [LIBS <aliases>] [PRIVATE_LIBS <aliases>] [TEST_LIBS <libs for the tests>]
#                  [UNITY_SKIP <files compiled alone, tests too>])
# Creates the static library velmoran_<name>. DEPS are the libraries its sources include (checked:
# cmake/graph.cmake).
function(velmoran_library)
  cmake_parse_arguments(A "" "NAME" "DEPS;LINK_ONLY;HEADERS_OF;LIBS;PRIVATE_LIBS;TEST_LIBS;UNITY_SKIP" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "_main\\.cpp$")
  set(target velmoran_${A_NAME})
  set_property(GLOBAL APPEND PROPERTY VELMORAN_LIBRARIES ${target})
  if(sources)
    add_library(${target} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${PROJECT_SOURCE_DIR})
  if(sources)
    target_compile_options(${target} PRIVATE ${VELMORAN_WARNINGS})
    _velmoran_unity(${target} ${A_UNITY_SKIP})
  endif()
  set(deps)
  foreach(d IN LISTS A_DEPS)
    list(APPEND deps velmoran_${d})
  endforeach()
  set(link_only)
  foreach(d IN LISTS A_LINK_ONLY)
    if(NOT d IN_LIST A_DEPS)
      message(FATAL_ERROR "${target}: LINK_ONLY names ${d}, which is not in its DEPS")
    endif()
    list(APPEND link_only velmoran_${d})
  endforeach()
  set(headers_of)
  foreach(d IN LISTS A_HEADERS_OF)
    list(APPEND headers_of velmoran_${d})
  endforeach()
  # What the graph check reads: the library's folder, its declared libraries, and which library a
  # folder's headers belong to.
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(MAKE_C_IDENTIFIER "${rel}" dir_key)
  set_property(GLOBAL PROPERTY VELMORAN_DIR_LIBRARY_${dir_key} ${target})
  set_target_properties(${target} PROPERTIES VELMORAN_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}
    VELMORAN_DECLARED_DEPS "${deps}" VELMORAN_LINK_ONLY "${link_only}" VELMORAN_HEADERS_OF "${headers_of}")
  _velmoran_resolve_libs(libs ${A_LIBS})
  target_link_libraries(${target} ${scope} ${deps} ${libs} fmt::fmt)
  if(A_PRIVATE_LIBS AND sources)
    _velmoran_resolve_libs(plibs ${A_PRIVATE_LIBS})
    target_link_libraries(${target} PRIVATE ${plibs})
  endif()
  if(VELMORAN_RELEASE)
    target_compile_definitions(${target} ${scope} VELMORAN_RELEASE=1)
  endif()
  velmoran_folder_tests(LIBRARY ${target} LIBS ${A_TEST_LIBS} UNITY_SKIP ${A_UNITY_SKIP})
endfunction()

# velmoran_folder_tests(LIBRARY <target> [LIBS ...] [UNITY_SKIP ...]): one object library per label of
# the folder's tests.
function(velmoran_folder_tests)
  cmake_parse_arguments(A "" "LIBRARY" "LIBS;UNITY_SKIP" ${ARGN})
  if(NOT VELMORAN_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  set(labels)
  foreach(t IN LISTS tests)
    file(STRINGS ${t} label_line LIMIT_COUNT 1 REGEX "test-label: *[a-z0-9_]+")
    if(NOT label_line)
      message(FATAL_ERROR "${t} names no '// test-label: <area>' line")
    endif()
    string(REGEX REPLACE ".*test-label: *([a-z0-9_]+).*" "\\1" label "${label_line}")
    list(APPEND labels ${label})
    list(APPEND tests_${label} ${t})
  endforeach()
  list(REMOVE_DUPLICATES labels)
  _velmoran_resolve_libs(libs ${A_LIBS})
  foreach(label IN LISTS labels)
    set(obj ${prefix}_${label}_tests)
    add_library(${obj} OBJECT ${tests_${label}})
    target_compile_options(${obj} PRIVATE ${VELMORAN_WARNINGS})
    _velmoran_unity(${obj} ${A_UNITY_SKIP})
    # PUBLIC: the label's program links what its object files need.
    target_link_libraries(${obj} PUBLIC ${A_LIBRARY} ${libs} GTest::gtest GTest::gmock)
    target_compile_definitions(${obj} PRIVATE
      VELMORAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VELMORAN_BINARY_DIR="${PROJECT_BINARY_DIR}"
      VELMORAN_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/../shared/testdata")
    set_property(GLOBAL APPEND PROPERTY VELMORAN_TEST_LABELS ${label})
    set_property(GLOBAL APPEND PROPERTY VELMORAN_TESTS_${label} ${obj})
  endforeach()
endfunction()

# Called once at the end of the top-level CMakeLists.txt: one program per test label.
function(velmoran_test_programs)
  if(NOT VELMORAN_BUILD_TESTS)
    return()
  endif()
  get_property(labels GLOBAL PROPERTY VELMORAN_TEST_LABELS)
  list(REMOVE_DUPLICATES labels)
  list(SORT labels)
  foreach(label IN LISTS labels)
    get_property(objects GLOBAL PROPERTY VELMORAN_TESTS_${label})
    set(exe ${label}_tests)
    add_executable(${exe})
    target_link_libraries(${exe} PRIVATE ${objects} GTest::gtest_main)
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${label} TIMEOUT 300)
  endforeach()
endfunction()

# velmoran_program(NAME <exe> SOURCES ... [DEPS ...] [LIBS ...])
function(velmoran_program)
  cmake_parse_arguments(A "" "NAME;OUTPUT_NAME" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE ${VELMORAN_WARNINGS})
  set(deps)
  foreach(d IN LISTS A_DEPS)
    list(APPEND deps velmoran_${d})
  endforeach()
  _velmoran_resolve_libs(libs ${A_LIBS})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PRIVATE ${deps} ${libs} fmt::fmt)
  if(A_OUTPUT_NAME)
    set_target_properties(${A_NAME} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
endfunction()

# Adds every folder below the given top folders that holds a CMakeLists.txt. Folders never call
# add_subdirectory themselves: a new folder with a CMakeLists.txt is picked up by itself.
function(velmoran_add_tree)
  set(dirs)
  foreach(top IN LISTS ARGN)
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${top}/CMakeLists.txt)
    foreach(l IN LISTS lists)
      if(NOT l MATCHES "/node_modules/")
        get_filename_component(d ${l} DIRECTORY)
        list(APPEND dirs ${d})
      endif()
    endforeach()
  endforeach()
  list(SORT dirs)
  foreach(d IN LISTS dirs)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${d})
    add_subdirectory(${d} ${PROJECT_BINARY_DIR}/${rel})
  endforeach()
endfunction()

# velmoran_core and velmoran_app: every library of the core/ and app/ trees, under one name.
function(velmoran_umbrella name prefix)
  get_property(all GLOBAL PROPERTY VELMORAN_LIBRARIES)
  set(members)
  foreach(t IN LISTS all)
    if(t MATCHES "^velmoran_${prefix}_")
      list(APPEND members ${t})
    endif()
  endforeach()
  add_library(velmoran_${name} INTERFACE)
  target_link_libraries(velmoran_${name} INTERFACE ${members})
endfunction()
