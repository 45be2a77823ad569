# Shared compile settings and helpers for every target of the tree.

add_library(zorvan_warnings INTERFACE)
target_compile_options(zorvan_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(zorvan_warnings INTERFACE -Wmisleading-indentation -Wduplicated-cond -Wlogical-op)
endif()

option(ZORVAN_SANITIZE_THREAD "Build with ThreadSanitizer (not with ZORVAN_SANITIZE)" OFF)
# With ZORVAN_SANITIZE and without ZORVAN_SANITIZE_UNDEFINED: the components whose own
# code gets UBSan all the same (the root CMakeLists.txt applies it per component).
set(ZORVAN_SANITIZE_UNDEFINED_IN "" CACHE STRING "Semicolon list of components built with UBSan too")
# UBSan checks a build leaves out. GCC's alignment and null checks guard every member
# access and reference binding: they are nearly all that UBSan adds to the compile time,
# while a null dereference stops under ASan anyway.
set(ZORVAN_UBSAN_SKIP "" CACHE STRING "Semicolon list of UBSan checks left out (-fno-sanitize=)")
set(ZORVAN_UBSAN_FLAGS -fsanitize=undefined -fno-sanitize-recover=undefined)
if(ZORVAN_UBSAN_SKIP)
  list(JOIN ZORVAN_UBSAN_SKIP "," skipped_checks)
  list(APPEND ZORVAN_UBSAN_FLAGS -fno-sanitize=${skipped_checks})
endif()

if(ZORVAN_SANITIZE AND ZORVAN_SANITIZE_THREAD)
  message(FATAL_ERROR "ZORVAN_SANITIZE and ZORVAN_SANITIZE_THREAD exclude each other")
endif()
if(ZORVAN_SANITIZE)
  # UBSan more than doubles the compile time of the template-heavy sources (ASan alone adds
  # about a third to a plain build), so CI runs AddressSanitizer and leak checking, with
  # UBSan only for the components that are not Asio/Beast-heavy; the `sanitize` preset
  # adds UBSan everywhere.
  add_compile_options(-fsanitize=address -fno-omit-frame-pointer)
  if(ZORVAN_SANITIZE_UNDEFINED)
    add_compile_options(${ZORVAN_UBSAN_FLAGS})
  endif()
  if(ZORVAN_SANITIZE_UNDEFINED OR ZORVAN_SANITIZE_UNDEFINED_IN)
    add_link_options(-fsanitize=address,undefined)
  else()
    add_link_options(-fsanitize=address)
  endif()
  # An instrumented program holds about a million pointers that a position-independent
  # executable has the loader relocate, page by page, at every start; each test is a
  # process of its own, so this build's programs are linked at a fixed address instead.
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>")
endif()
if(ZORVAN_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(ZORVAN_SANITIZE OR ZORVAN_SANITIZE_THREAD)
  # Instrumented programs are a few hundred megabytes; lld links them about three times
  # faster than the default linker.
  find_program(ZORVAN_LLD ld.lld)
  if(ZORVAN_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# zorvan_test(NAME <name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>] [RESOURCE_LOCK <locks...>]
#             [TIMEOUT <seconds>] [COST <weight>] [QT])
# One GoogleTest executable registered as one CTest test per test case. QT: the test
# includes Qt's headers, which need a relaxed warning set. COST: CTest starts costlier
# tests first, so that a long one does not begin last and hold up the run's end (a fresh
# build has no timings of its own yet).
include(GoogleTest)
function(zorvan_test)
  cmake_parse_arguments(ZT "QT" "NAME;TIMEOUT;COST" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENV" ${ARGN})
  add_executable(${ZT_NAME} ${ZT_SOURCES})
  target_link_libraries(${ZT_NAME} PRIVATE ${ZT_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(ZT_QT)
    target_compile_options(${ZT_NAME} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wunused)
  else()
    target_link_libraries(${ZT_NAME} PRIVATE zorvan_warnings)
  endif()
  if(NOT ZT_TIMEOUT)
    set(ZT_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ZT_TIMEOUT})
  if(ZT_LABELS)
    list(APPEND props LABELS "${ZT_LABELS}")
  endif()
  if(ZT_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ZT_RESOURCE_LOCK}")
  endif()
  if(ZT_COST)
    list(APPEND props COST ${ZT_COST})
  endif()
  if(ZT_ENV)
    list(APPEND props ENVIRONMENT "${ZT_ENV}")
  endif()
  gtest_discover_tests(${ZT_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# Replaces a target's C++ files by batches of 16 that include them (a test program's
# files share most of their headers and template instantiations, which each further
# batch would compile again). CMake's own unity build (3.25) includes each file by its
# absolute path, so a clone in another folder misses the compiler cache on every batch;
# these batches include their files by a path relative to the batch, which is the same
# in every clone. Files with the same options, definitions and include folders of their
# own share batches that carry them. A generated file, one left out of unity builds,
# and under AUTOMOC one that moc reads (a Q_OBJECT or a moc include of its own, or a
# header beside it) are compiled alone, as CMake does. LIBRARY: a library's, whose files'
# warning switches (-Wno-...) do not part them.
function(zorvan_unity_batches target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(automoc ${target} AUTOMOC)
  # Read from the target's own folder: this may run in another one.
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(dir ${binary_dir}/CMakeFiles/${target}.dir/Unity)
  set(kept "")
  set(groups "")
  foreach(source IN LISTS sources)
    set(alone FALSE)
    if(NOT source MATCHES "\\.(cpp|cc|cxx)$" OR source MATCHES "\\$<")
      set(alone TRUE)
    else()
      # A relative name would be taken relative to the folder this runs in; the libraries
      # are batched from the top one.
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
      foreach(property GENERATED HEADER_FILE_ONLY SKIP_UNITY_BUILD_INCLUSION)
        get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${property})
        if(value)
          set(alone TRUE)
        endif()
      endforeach()
    endif()
    if(NOT alone)
      if(automoc)
        file(STRINGS ${path} moc_lines REGEX "Q_OBJECT|Q_GADGET|#include +\"[^\"]*\\.moc\"")
        get_filename_component(stem ${path} NAME_WLE)
        get_filename_component(folder ${path} DIRECTORY)
        if(moc_lines OR EXISTS ${folder}/${stem}.h OR EXISTS ${folder}/${stem}.hpp)
          set(alone TRUE)
        endif()
      endif()
    endif()
    if(alone)
      list(APPEND kept ${source})
      continue()
    endif()
    # The group of a file is the hash of its own settings; the first file of a group
    # keeps them for the group's batches.
    set(signature "")
    set(silenced "")
    foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${property})
      if(NOT value)
        set(value "")
      endif()
      if("LIBRARY" IN_LIST ARGN AND property STREQUAL "COMPILE_OPTIONS")
        # A library's files are batched together whatever warnings each one turns off;
        # their batch turns off all of them.
        set(silenced ${value})
        list(FILTER silenced INCLUDE REGEX "^-Wno-")
        list(FILTER value EXCLUDE REGEX "^-Wno-")
      endif()
      string(APPEND signature "${property}=${value};")
    endforeach()
    string(MD5 group "${signature}")
    string(SUBSTRING ${group} 0 8 group)
    if(NOT group IN_LIST groups)
      list(APPEND groups ${group})
      set(group_${group}_files "")
      set(group_${group}_from ${path})
      set(group_${group}_silenced "")
    endif()
    list(APPEND group_${group}_files ${path})
    list(APPEND group_${group}_silenced ${silenced})
  endforeach()
  set(batches "")
  set(index 0)
  foreach(group IN LISTS groups)
    list(LENGTH group_${group}_files count)
    if(count LESS 2)
      list(APPEND kept ${group_${group}_from})
      continue()
    endif()
    set(text "")
    set(in_batch 0)
    set(group_batches "")
    foreach(path IN LISTS group_${group}_files)
      file(RELATIVE_PATH relative ${dir} ${path})
      string(APPEND text "#include \"${relative}\"\n")
      math(EXPR in_batch "${in_batch} + 1")
      if(in_batch EQUAL 16)
        file(CONFIGURE OUTPUT ${dir}/unity_${index}_cxx.cxx CONTENT "${text}" @ONLY)
        list(APPEND group_batches ${dir}/unity_${index}_cxx.cxx)
        math(EXPR index "${index} + 1")
        set(text "")
        set(in_batch 0)
      endif()
    endforeach()
    if(in_batch GREATER 0)
      file(CONFIGURE OUTPUT ${dir}/unity_${index}_cxx.cxx CONTENT "${text}" @ONLY)
      list(APPEND group_batches ${dir}/unity_${index}_cxx.cxx)
      math(EXPR index "${index} + 1")
    endif()
    foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${group_${group}_from} TARGET_DIRECTORY ${target} ${property})
      if(property STREQUAL "COMPILE_OPTIONS" AND group_${group}_silenced)
        if(NOT value)
          set(value "")
        endif()
        list(FILTER value EXCLUDE REGEX "^-Wno-")
        list(APPEND value ${group_${group}_silenced})
        list(REMOVE_DUPLICATES value)
      endif()
      if(value)
        set_source_files_properties(${group_batches} TARGET_DIRECTORY ${target}
          PROPERTIES ${property} "${value}")
      endif()
    endforeach()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC takes a lambda of an included file's unnamed namespace for one of a header's
      # and warns that a coroutine frame holding it has no linkage.
      set_property(SOURCE ${group_batches} TARGET_DIRECTORY ${target}
        APPEND PROPERTY COMPILE_OPTIONS -Wno-subobject-linkage)
    endif()
    list(APPEND batches ${group_batches})
  endforeach()
  if(batches)
    set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
  endif()
endfunction()

# zorvan_define_ubsan(<target>): ZORVAN_UBSAN is defined in the target when the current
# folder is built with UBSan. Its check of a virtual call takes a descriptor to read the
# object's memory: with none free it reports every such call, so a test that uses them all
# up cannot run there.
function(zorvan_define_ubsan target)
  get_directory_property(options COMPILE_OPTIONS)
  if("-fsanitize=undefined" IN_LIST options)
    target_compile_definitions(${target} PRIVATE ZORVAN_UBSAN)
  endif()
endfunction()

# zorvan_compile_alone(<files...>): files of the current folder that a batch must leave
# out, since they define a helper of the same name (a logger(), a constant) in an unnamed
# namespace as another file of their target does.
function(zorvan_compile_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# A test program's files share most of their template instantiations; compiled together
# they cost far less than one by one. With ZORVAN_UNITY_TESTS on, every discovered test
# program is batched (cmake/ZorvanTestLauncher.cmake) once the directory that declares it
# is read, so the sources and properties added after its declaration count.
function(zorvan_batch_test_sources target)
  if(ZORVAN_UNITY_TESTS)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL zorvan_unity_batches [[${target}]])")
  endif()
endfunction()

# The libraries' own files, batched as the test programs' are: at -O2 the files of one
# library optimise the same inline code again and again. Only for a build beside one
# that compiles those files one by one (CI's ThreadSanitizer and optimised builds beside
# the test command's), since a batch hides a missing include.
option(ZORVAN_UNITY_LIBRARIES "Batch the files of every library (called at the end of the top folder)" OFF)
function(zorvan_batch_libraries)
  set(pending ${CMAKE_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending folder)
    get_directory_property(subfolders DIRECTORY ${folder} SUBDIRECTORIES)
    list(APPEND pending ${subfolders})
    get_directory_property(targets DIRECTORY ${folder} BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$")
        zorvan_unity_batches(${target} LIBRARY)
      endif()
    endforeach()
  endwhile()
endfunction()

# zorvan_test_paths(<target> <NAME> <path> [<NAME> <path>...])
# Defines each NAME as <path> relative to the folder of the target's program; the test
# turns it back into a full path with zorvan::testing::program_relative(). A path of the
# clone inside a definition would give every clone a compile command of its own, which
# the compiler cache cannot share.
set(ZORVAN_TEST_SUPPORT_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/tests/support)
function(zorvan_test_paths target)
  set(pairs ${ARGN})
  list(LENGTH pairs count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "zorvan_test_paths(${target}): expected <NAME> <path> pairs")
  endif()
  while(pairs)
    list(POP_FRONT pairs name path)
    target_compile_definitions(${target} PRIVATE
      ${name}="$<PATH:RELATIVE_PATH,$<PATH:NORMAL_PATH,${path}>,$<TARGET_FILE_DIR:${target}>>")
  endwhile()
  target_include_directories(${target} PRIVATE ${ZORVAN_TEST_SUPPORT_INCLUDE})
endfunction()

# zorvan_benchmark(NAME <name> SOURCES <files...> LIBS <libs...>)
function(zorvan_benchmark)
  if(NOT ZORVAN_BENCH)
    return()
  endif()
  cmake_parse_arguments(ZB "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${ZB_NAME} ${ZB_SOURCES})
  target_link_libraries(${ZB_NAME} PRIVATE ${ZB_LIBS} benchmark::benchmark benchmark::benchmark_main zorvan_warnings)
  zorvan_benchmark_target(${ZB_NAME})
endfunction()

# What every benchmark program gets, also one made by Qt's own functions.
function(zorvan_benchmark_target target)
  if(ZORVAN_BENCH_EXCLUDE_FROM_ALL)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  if(ZORVAN_SANITIZE)
    # A sanitizer build only checks that benchmarks compile; their figures come from the
    # bench preset, so their own files are not instrumented.
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
  endif()
endfunction()

# zorvan_guest(): the one skeleton every guest application follows.
include(ZorvanGuest)

# qmlcachegen compiles each QML file to byte code and C++ that are built into the program.
# That is most of a QML module's build time, and its output changes from one run to the
# next, so the compiler cache cannot share it between clones. Without it the same QML is
# compiled when it loads; CI's tests load every window anyway.
option(ZORVAN_QML_NO_CACHEGEN "Load QML from source at run time instead of compiling it when building" OFF)
# zorvan_qml_module(<target> <qt_add_qml_module arguments...>): every QML module of the
# tree is made here, so each one follows that option.
function(zorvan_qml_module target)
  set(options)
  if(ZORVAN_QML_NO_CACHEGEN)
    set(options NO_CACHEGEN)
  endif()
  qt_add_qml_module(${target} ${ARGN} ${options})
endfunction()
