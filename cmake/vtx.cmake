# Each source folder is one static library made of the sources it holds.
function(vtx_folder_library name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    # A folder whose first sources are still to come.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/scanner_lib)
    target_link_libraries(${name} INTERFACE ${ARG_LINKS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/scanner_lib)
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
endfunction()

# Each test folder is one GoogleTest program; every case runs in its own
# process (gtest_discover_tests), so process-wide state never leaks between
# cases and `ctest -j` is safe.
function(vtx_test_suite name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE vtx_test_support ${ARG_LINKS}
                        GTest::gtest_main GTest::gmock)
  # Parameterised cases are named by their name generators alone; the
  # parameter's bytes would make the names unreadable.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT 120)
endfunction()

# Installs every program and plug-in the given folders (and those below
# them) define into <prefix>/bin, side by side as they are built. The
# target `deliverables` builds them all. The install looks for every file
# before it copies one, so a build that lacks one leaves the prefix as it
# was.
function(vtx_install_deliverables)
  set(installed)
  foreach(dir ${ARGN})
    get_filename_component(dir ${dir} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
    set(pending ${dir})
    while(pending)
      list(POP_FRONT pending current)
      get_property(subdirs DIRECTORY ${current} PROPERTY SUBDIRECTORIES)
      list(APPEND pending ${subdirs})
      get_property(targets DIRECTORY ${current} PROPERTY BUILDSYSTEM_TARGETS)
      foreach(target ${targets})
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "EXECUTABLE" OR type STREQUAL "MODULE_LIBRARY"
           OR type STREQUAL "SHARED_LIBRARY")
          list(APPEND installed ${target})
        endif()
      endforeach()
    endwhile()
  endforeach()

  add_custom_target(deliverables)
  add_dependencies(deliverables ${installed})
  set(files)
  foreach(target ${installed})
    list(APPEND files "$<TARGET_FILE:${target}>")
  endforeach()
  install(CODE "
    set(missing)
    foreach(file IN ITEMS ${files})
      if(NOT EXISTS \"\${file}\")
        list(APPEND missing \"\${file}\")
      endif()
    endforeach()
    if(missing)
      list(JOIN missing \"\n  \" missing)
      message(FATAL_ERROR \"The build in ${PROJECT_BINARY_DIR} lacks\\n  \${missing}\\n\"
                          \"Build what is installed first (cmake --build ${PROJECT_BINARY_DIR}\"
                          \" --target deliverables); nothing was installed.\")
    endif()")
  install(TARGETS ${installed}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
