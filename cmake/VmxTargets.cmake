# vmx_add_library(<name> SOURCES ... [LIBS ...])
#   One static library per source folder, with the project's warnings and the
#   folder itself on the include path of everything that links it.
#   A folder that has no sources yet is an interface library with the same
#   name and dependencies, so the targets that link it need not change.
function(vmx_add_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT L_SOURCES)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_LIBS} PRIVATE vmx_warnings)
endfunction()

# Precompiled headers for the tests. Every test source includes <QtTest>,
# which brings the whole of Qt Core; the tests share one precompiled copy of
# it (the Qt Core headers do not depend on which other Qt modules a test links,
# so one copy fits every test). The libraries' own sources include a few Qt
# headers each and gain nothing from it. VMX_PRECOMPILE_HEADERS=OFF builds
# without it, to check that every source includes what it uses.
option(VMX_PRECOMPILE_HEADERS "Precompile the Qt Core headers for the tests" ON)
if(VMX_PRECOMPILE_HEADERS AND VMX_BUILD_TESTS)
  add_library(vmx_test_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(vmx_test_pch PRIVATE Qt6::Core vmx_warnings)
  set_target_properties(vmx_test_pch PROPERTIES AUTOMOC OFF AUTOUIC OFF)
  target_precompile_headers(vmx_test_pch PRIVATE $<$<COMPILE_LANGUAGE:CXX>:<QtCore/QtCore$<ANGLE-R>>)
endif()

# Tests and the processor. ctest runs tests side by side as far as a pool of
# "cpu" slots allows (scripts/test.sh gives it VMX_TEST_SLOTS_PER_CORE slots a
# core). Most tests spend their time waiting on a protocol's prescribed pauses
# and time-outs, and take one slot; a test that keeps a core busy (a window on
# an X server of its own, a stress run) takes a whole core's slots. So a
# two-core machine runs many waiting tests at once but no more window tests
# than it has cores.
set(VMX_TEST_SLOTS_PER_CORE 8)

# vmx_tests_use_processor(<test> ...)
#   Marks tests that keep a core busy: label "cpu", a whole core's slots.
function(vmx_tests_use_processor)
  set_property(TEST ${ARGN} APPEND PROPERTY LABELS cpu)
  set_property(TEST ${ARGN} PROPERTY RESOURCE_GROUPS "cpu:${VMX_TEST_SLOTS_PER_CORE}")
endfunction()

# vmx_tests_open_a_glove(<test> ...)
#   Marks tests that open a simulated glove (through the glove-ports fixture,
#   the page fixture or the simulator's own process): label "glove". They are
#   the tests VMX_TEST_GLOVE_HOLDS acts on; `ctest -L glove` runs them.
function(vmx_tests_open_a_glove)
  set_property(TEST ${ARGN} APPEND PROPERTY LABELS glove)
endfunction()

# vmx_add_qtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [GUI])
#   A Qt Test executable registered with ctest. Every test gets its own
#   XDG data and config folders so settings never leak between tests or into
#   the user's profile. A GUI test runs on an X server of its own, started for
#   it by tests/own-x-server.sh (ctest runs tests in parallel, and on a shared
#   server one test's window could take another's keyboard focus); the others
#   render offscreen. A GUI test gets the label "window" and uses a whole
#   core (see vmx_tests_use_processor); a "slow" one is started early.
function(vmx_add_qtest name)
  cmake_parse_arguments(T "GUI" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test vmx_testsupport ${T_LIBS} vmx_warnings)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin)
  if(T_GUI)
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/own-x-server.sh $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set(xdg ${CMAKE_BINARY_DIR}/tests/xdg/${name})
  file(MAKE_DIRECTORY ${xdg}/data ${xdg}/config ${xdg}/run)
  file(CHMOD ${xdg}/run DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(env "XDG_DATA_HOME=${xdg}/data" "XDG_CONFIG_HOME=${xdg}/config" "XDG_RUNTIME_DIR=${xdg}/run"
          "VMX_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "VMX_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(NOT T_GUI)
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # Qt Test ends a test function (all of its data rows together) after five
  # minutes of its own; the test's own bound is the one set here.
  math(EXPR function_ms "${T_TIMEOUT} * 1000")
  list(APPEND env "QTEST_FUNCTION_TIMEOUT=${function_ms}")
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_GUI)
    set_property(TEST ${name} APPEND PROPERTY LABELS window)
    vmx_tests_use_processor(${name})
  else()
    set_tests_properties(${name} PROPERTIES RESOURCE_GROUPS "cpu:1")
  endif()
  # Long cases start first, so none of them is left to run alone at the end.
  if("slow" IN_LIST T_LABELS)
    set_tests_properties(${name} PROPERTIES COST 1000)
  endif()
  if(TARGET vmx_test_pch)
    target_precompile_headers(${name} REUSE_FROM vmx_test_pch)
    # A test's moc output is included by its own source; the collected rest
    # is mostly empty and would only pay for loading the headers.
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/mocs_compilation.cpp
                                PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# vmx_add_test_fixture(<name> SOURCES ... [LIBS ...])
#   A fixture several tests share (a simulated device and the steps that drive
#   it), compiled once as a static library that those tests link.
function(vmx_add_test_fixture name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${F_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC Qt6::Test vmx_testsupport ${F_LIBS} PRIVATE vmx_warnings)
  if(TARGET vmx_test_pch)
    target_precompile_headers(${name} REUSE_FROM vmx_test_pch)
  endif()
endfunction()

# Registers a GUI test made by vmx_add_qtest a second time as NAME_software,
# with Qt Quick's software back end (QT_QUICK_BACKEND=software).
function(vmx_add_software_backend_twin name)
  add_test(NAME ${name}_software COMMAND ${CMAKE_SOURCE_DIR}/tests/own-x-server.sh $<TARGET_FILE:${name}>)
  get_test_property(${name} ENVIRONMENT env)
  get_test_property(${name} TIMEOUT timeout)
  get_test_property(${name} LABELS labels)
  get_test_property(${name} RESOURCE_GROUPS resources)
  set_tests_properties(${name}_software PROPERTIES ENVIRONMENT "${env};QT_QUICK_BACKEND=software" TIMEOUT ${timeout}
                       RESOURCE_GROUPS "${resources}")
  if(labels)
    set_tests_properties(${name}_software PROPERTIES LABELS "${labels}")
  endif()
endfunction()
