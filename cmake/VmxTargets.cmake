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

# vmx_add_qtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [GUI])
#   A Qt Test executable registered with ctest. Every test gets its own
#   XDG data and config folders so settings never leak between tests or into
#   the user's profile. A GUI test runs on an X server of its own, started for
#   it by tests/own-x-server.sh (ctest runs tests in parallel, and on a shared
#   server one test's window could take another's keyboard focus); the others
#   render offscreen.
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
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# Registers a GUI test made by vmx_add_qtest a second time as NAME_software,
# with Qt Quick's software back end (QT_QUICK_BACKEND=software).
function(vmx_add_software_backend_twin name)
  add_test(NAME ${name}_software COMMAND ${CMAKE_SOURCE_DIR}/tests/own-x-server.sh $<TARGET_FILE:${name}>)
  get_test_property(${name} ENVIRONMENT env)
  get_test_property(${name} TIMEOUT timeout)
  get_test_property(${name} LABELS labels)
  set_tests_properties(${name}_software PROPERTIES ENVIRONMENT "${env};QT_QUICK_BACKEND=software" TIMEOUT ${timeout})
  if(labels)
    set_tests_properties(${name}_software PROPERTIES LABELS "${labels}")
  endif()
endfunction()
