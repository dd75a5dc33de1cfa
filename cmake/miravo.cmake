# Build helpers shared by every module.
#
# Headers: each library exports only the headers of its own folder. They are linked, one by
# one, under a per-folder include root in the build tree (build/include/<folder>/<folder>/x.h
# -> the source), and that root is the library's PUBLIC include folder; so a target can
# include "core/util/paths.h" only when it links core_util (directly or through a library
# whose headers need it). An include of a library that is not linked reaches a stub in
# build/include/_unlinked, found last, that stops the build with a message naming the
# library to add to LIBS. Tests, fuzz targets and benchmarks see their own folder (and its
# testdata/) and what they link; nothing sees the whole source tree.
set(MIRAVO_INCLUDE_ROOT ${PROJECT_BINARY_DIR}/include)
set(MIRAVO_UNLINKED_ROOT ${MIRAVO_INCLUDE_ROOT}/_unlinked)
file(REMOVE_RECURSE ${MIRAVO_INCLUDE_ROOT})
set_property(GLOBAL PROPERTY MIRAVO_EXPORTED_HEADERS "")

# Links the headers of the current source folder (with `WITH_TESTDATA`, also those under its
# testdata/) below a root of their own and stores the root in <out>.
function(_miravo_folder_root out)
  cmake_parse_arguments(R "WITH_TESTDATA" "" "" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "__" key "${rel}")
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(R_WITH_TESTDATA)
    set(key "${key}__tests")
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/testdata/*.h)
  endif()
  set(root ${MIRAVO_INCLUDE_ROOT}/${key})
  if(NOT EXISTS ${root})
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${patterns})
    file(MAKE_DIRECTORY ${root}/${rel})
    foreach(h ${headers})
      get_filename_component(sub ${root}/${rel}/${h} DIRECTORY)
      file(MAKE_DIRECTORY ${sub})
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${h} ${root}/${rel}/${h} SYMBOLIC)
    endforeach()
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# Makes the current folder's headers the PUBLIC (or, for an INTERFACE library, INTERFACE)
# include folder of <target> and records them as that library's for the unlinked stubs.
function(miravo_export_headers target)
  _miravo_folder_root(root)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB headers RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(h ${headers})
    set_property(GLOBAL APPEND PROPERTY MIRAVO_EXPORTED_HEADERS "${rel}/${h}=${target}")
  endforeach()
endfunction()

# Gives a program (test, fuzz target, benchmark, helper) its own folder's headers.
function(_miravo_program_includes target)
  _miravo_folder_root(root WITH_TESTDATA)
  target_include_directories(${target} PRIVATE ${root})
endfunction()

# Called once after every folder was added: writes a stub for every exported header that
# stops the build of a target which includes it without linking its library.
function(miravo_write_unlinked_stubs)
  get_property(entries GLOBAL PROPERTY MIRAVO_EXPORTED_HEADERS)
  foreach(entry ${entries})
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 header)
    list(GET parts 1 library)
    set(stub ${MIRAVO_UNLINKED_ROOT}/${header})
    if(NOT EXISTS ${stub})
      file(WRITE ${stub} "#error \"${header} belongs to library ${library}, which this target does not link: add ${library} to LIBS in this folder's CMakeLists.txt (each library exports only its own folder's headers; see cmake/miravo.cmake)\"\n")
    endif()
  endforeach()
endfunction()

# Adds <dir> itself when it holds a CMakeLists.txt, else every direct subfolder that does
# (recursively one level deeper when a subfolder is only a grouping folder).
function(miravo_add_subdirectories dir)
  set(abs ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  if(NOT IS_DIRECTORY ${abs})
    return()
  endif()
  if(EXISTS ${abs}/CMakeLists.txt)
    add_subdirectory(${dir})
    return()
  endif()
  file(GLOB children RELATIVE ${abs} ${abs}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${abs}/${child})
      miravo_add_subdirectories(${dir}/${child})
    endif()
  endforeach()
endfunction()

# miravo_add_test(<name> SOURCES a_test.cc ... [LIBS lib ...] [LABELS l ...] [TIMEOUT s])
# One GoogleTest program registered as one ctest case.
function(miravo_add_test name)
  if(NOT MIRAVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  _miravo_program_includes(${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1 WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "MIRAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};MIRAVO_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# miravo_add_library(<name> SOURCES ... [LIBS ...]): one static library per module.
function(miravo_add_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  miravo_export_headers(${name})
  target_link_libraries(${name} PUBLIC ${L_LIBS})
endfunction()

# miravo_add_header_library(<name> [LIBS ...]): a module of headers only.
function(miravo_add_header_library name)
  cmake_parse_arguments(L "" "" "LIBS" ${ARGN})
  add_library(${name} INTERFACE)
  miravo_export_headers(${name})
  target_link_libraries(${name} INTERFACE ${L_LIBS})
endfunction()

# miravo_add_program_includes(<target>): a program built with add_executable (a helper that
# a test starts) sees its own folder's headers.
function(miravo_add_program_includes target)
  _miravo_program_includes(${target})
endfunction()

# miravo_add_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program.
function(miravo_add_bench name)
  if(NOT MIRAVO_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  _miravo_program_includes(${name})
endfunction()

# miravo_add_fuzz(<name> SOURCES target.cc [LIBS ...] CORPUS <dir>)
# The target defines LLVMFuzzerTestOneInput. With MIRAVO_FUZZ it is a libFuzzer program;
# in every build its corpus replays through it as a ctest case.
function(miravo_add_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(MIRAVO_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    _miravo_program_includes(${name})
  endif()
  if(MIRAVO_TESTS)
    add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cc)
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
    _miravo_program_includes(${name}_replay)
    add_test(NAME ${name}_corpus COMMAND ${name}_replay ${F_CORPUS})
    set_tests_properties(${name}_corpus PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()

# The suite installed under CMAKE_INSTALL_PREFIX (`cmake --install build/<kind> --prefix P`):
#   bin/                  lumobin, wardle, dandry, update
#   lib/miravo/           libscrivo.so, libtessaro.so and the controls: private libraries,
#                         found through RPATHs relative to the programs and through the
#                         user's class registry (each program registers what it ships on
#                         first start), never through the system loader's path
#   share/miravo/         what the programs read: bin.skn, the default local.cfg
#   share/applications/   lumobin.desktop
# What the programs write goes to the user's folders, never under the prefix. In the build
# tree the same programs and libraries sit together in build/<kind>/bin with bin.skn and
# local.cfg, so that folder runs as it is.
set(MIRAVO_INSTALL_LIBDIR lib/miravo)
set(MIRAVO_INSTALL_DATADIR share/miravo)
set(MIRAVO_RUN_DIR ${PROJECT_BINARY_DIR}/bin)

# miravo_install_program(<target>): a program of the suite, into bin/.
function(miravo_install_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${MIRAVO_RUN_DIR}
    INSTALL_RPATH "$ORIGIN/../${MIRAVO_INSTALL_LIBDIR}")
  install(TARGETS ${target} RUNTIME DESTINATION bin)
endfunction()

# miravo_install_component(<target>): a shared library of the suite (scrivo, tessaro, a
# control), into lib/miravo, finding the suite's other libraries beside itself.
function(miravo_install_component target)
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${MIRAVO_RUN_DIR}
    INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION ${MIRAVO_INSTALL_LIBDIR})
endfunction()

# miravo_install_shipped_file(<file> [RENAME <name>] [FOLDER <folder>]): a file the
# programs read, into share/miravo (and its <folder>) and beside the programs in the build
# tree.
function(miravo_install_shipped_file file)
  cmake_parse_arguments(S "" "RENAME;FOLDER" "" ${ARGN})
  get_filename_component(name ${file} NAME)
  if(S_RENAME)
    set(name ${S_RENAME})
  endif()
  set(relative ${name})
  if(S_FOLDER)
    set(relative ${S_FOLDER}/${name})
  endif()
  get_filename_component(folder ${relative} DIRECTORY)
  install(FILES ${file} DESTINATION ${MIRAVO_INSTALL_DATADIR}/${folder} RENAME ${name})
  string(MAKE_C_IDENTIFIER "shipped_${relative}" copy_target)
  add_custom_command(OUTPUT ${MIRAVO_RUN_DIR}/${relative}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${MIRAVO_RUN_DIR}/${folder}
    COMMAND ${CMAKE_COMMAND} -E copy ${file} ${MIRAVO_RUN_DIR}/${relative}
    DEPENDS ${file} VERBATIM)
  add_custom_target(${copy_target} ALL DEPENDS ${MIRAVO_RUN_DIR}/${relative})
endfunction()

# Tests of windows in the assembled client.
include(${CMAKE_CURRENT_LIST_DIR}/client_window_test.cmake)
