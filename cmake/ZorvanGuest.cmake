# zorvan_guest(<name> URI <qml uri>
#   CORE <files...>  [CORE_LIBS <libs...>]   Qt-free core: <name>_core, alias <name>::core
#   APP <files...>   [APP_LIBS <libs...>]    the application class and the typed face of
#                                             its window: <name>_app, alias <name>::app,
#                                             the backing target of the QML module
#   MAIN <file>                              the thin main.cpp: the program <name>
#   QML <files...>   [QML_SINGLETONS <files...>]   the window, under ui/
#   [INCLUDE_DIRS <dirs...>]                 default src
#   [REQUIRES <targets...>]                  the guest is skipped when one is missing
#   [CORE_TESTS <files...>] [APP_TESTS <files...>] [E2E_TESTS <files...>]
#   [TEST_LIBS <libs...>] [APP_TEST_LIBS <libs...>] [E2E_LIBS <libs...>]
#   [E2E_TIMEOUT <seconds>])
#
# Every guest has the same parts. Tests: <name>_core_tests link the core,
# <name>_app_tests the application library, <name>_e2e_tests run the program (its path
# in <NAME>_BINARY) under the stand-in host; without any test list a tests/CMakeLists.txt
# is added instead. bench/CMakeLists.txt is added when benchmarks are built.
function(zorvan_guest name)
  cmake_parse_arguments(ZG ""
    "URI;MAIN;E2E_TIMEOUT"
    "CORE;CORE_LIBS;APP;APP_LIBS;QML;QML_SINGLETONS;INCLUDE_DIRS;REQUIRES;CORE_TESTS;APP_TESTS;E2E_TESTS;TEST_LIBS;APP_TEST_LIBS;E2E_LIBS"
    ${ARGN})
  foreach(required IN LISTS ZG_REQUIRES)
    if(NOT TARGET ${required})
      message(STATUS "${name}: needs ${required}; skipped")
      return()
    endif()
  endforeach()
  if(NOT ZG_INCLUDE_DIRS)
    set(ZG_INCLUDE_DIRS src)
  endif()
  list(TRANSFORM ZG_INCLUDE_DIRS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)

  add_library(${name}_core STATIC ${ZG_CORE})
  add_library(${name}::core ALIAS ${name}_core)
  target_include_directories(${name}_core PUBLIC ${ZG_INCLUDE_DIRS})
  target_link_libraries(${name}_core PUBLIC zorvan::common ${ZG_CORE_LIBS} PRIVATE zorvan_warnings)

  add_library(${name}_app STATIC ${ZG_APP})
  add_library(${name}::app ALIAS ${name}_app)
  set_target_properties(${name}_app PROPERTIES AUTOMOC ON)
  target_link_libraries(${name}_app PUBLIC ${name}_core zorvan::platform ${ZG_APP_LIBS}
    Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick)
  # Qt's headers and the code generated from the QML do not build cleanly with the
  # tree's strictest warnings; the generated code shadows on purpose, so -Wshadow is
  # for the guest's own files only.
  target_compile_options(${name}_app PRIVATE -Wall -Wextra -Wpedantic -Wunused)
  # The generated type registration includes each face's header by its bare name.
  set(face_dirs ${ZG_APP})
  list(FILTER face_dirs INCLUDE REGEX "\\.(h|hpp)$")
  list(TRANSFORM face_dirs REPLACE "/[^/]*$" "")
  list(TRANSFORM face_dirs PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  list(REMOVE_DUPLICATES face_dirs)
  target_include_directories(${name}_app PRIVATE ${face_dirs})
  set(own_sources ${ZG_APP})
  list(FILTER own_sources INCLUDE REGEX "\\.cpp$")
  set_source_files_properties(${own_sources} PROPERTIES COMPILE_OPTIONS -Wshadow)

  if(ZG_QML_SINGLETONS)
    set_source_files_properties(${ZG_QML_SINGLETONS} PROPERTIES QT_QML_SINGLETON_TYPE TRUE)
  endif()
  zorvan_qml_module(${name}_app
    URI ${ZG_URI}
    VERSION 1.0
    RESOURCE_PREFIX /qt/qml
    OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${ZG_URI}
    NO_PLUGIN
    QML_FILES ${ZG_QML})

  add_executable(${name} ${ZG_MAIN})
  target_link_libraries(${name} PRIVATE ${name}_app zorvan_warnings)

  if(BUILD_TESTING)
    if(ZG_CORE_TESTS)
      zorvan_test(NAME ${name}_core_tests SOURCES ${ZG_CORE_TESTS}
        LIBS ${name}::core ${ZG_TEST_LIBS} LABELS ${name})
    endif()
    if(ZG_APP_TESTS)
      zorvan_test(NAME ${name}_app_tests SOURCES ${ZG_APP_TESTS}
        LIBS ${name}::app zorvan_framework_test_support ${ZG_TEST_LIBS} ${ZG_APP_TEST_LIBS}
        LABELS ${name} QT)
    endif()
    if(ZG_E2E_TESTS AND TARGET devhost_test_support)
      if(NOT ZG_E2E_TIMEOUT)
        set(ZG_E2E_TIMEOUT 300)
      endif()
      zorvan_test(NAME ${name}_e2e_tests SOURCES ${ZG_E2E_TESTS}
        LIBS devhost_test_support ${ZG_E2E_LIBS} LABELS ${name} TIMEOUT ${ZG_E2E_TIMEOUT})
      string(TOUPPER "${name}" upper)
      zorvan_test_paths(${name}_e2e_tests ${upper}_BINARY $<TARGET_FILE:${name}>)
      add_dependencies(${name}_e2e_tests ${name})
    endif()
    if(NOT ZG_CORE_TESTS AND NOT ZG_APP_TESTS AND NOT ZG_E2E_TESTS
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/CMakeLists.txt)
      add_subdirectory(tests)
    endif()
  endif()

  if(ZORVAN_BENCH AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/bench/CMakeLists.txt)
    add_subdirectory(bench)
  endif()
endfunction()
