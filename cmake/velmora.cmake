# Shared per-target settings: warnings, sanitizers, tests.

# Warnings on (and kept clean) plus the sanitizers when VELMORA_SANITIZE is set.
function(velmora_ziel ziel)
  target_compile_options(${ziel} PRIVATE -Wall -Wextra)
  if(VELMORA_SANITIZE)
    target_compile_options(${ziel} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${ziel} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# velmora_test(NAME name SOURCES … LIBS … LABEL unit|integration|lab [TIMEOUT s] [EIGENES_NETZ])
# One GoogleTest executable; every test case becomes a CTest test carrying the label.
# EIGENES_NETZ runs each test case in a network namespace of its own (only loopback), for
# tests that bind fixed ports or run an adb server.
# Lab tests need root and share the namespaces, so they hold one resource lock.
function(velmora_test)
  cmake_parse_arguments(T "EIGENES_NETZ" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE VELMORA_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
                                               VELMORA_QUELLEN="${PROJECT_SOURCE_DIR}")
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  velmora_ziel(${T_NAME})
  if(T_EIGENES_NETZ)
    set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/werkzeuge/eigenes-netz)
  endif()
  set(props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_LABEL STREQUAL "lab")
    list(APPEND props RESOURCE_LOCK lab)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()
