# The description libraries of the configuration readers' tests, beside
# the test program so that a directory XTEST_<n> (XDECO_<n>) finds its
# library by name as the product finds ZORPA_ex. Built only for the tests.
if(TARGET config_tests)
  foreach(module XTEST XDECO)
    set(target vtx_desc_test_module_${module})
    add_library(${target} MODULE ${CMAKE_CURRENT_LIST_DIR}/test_desc_library.cc)
    set_target_properties(${target} PROPERTIES
      PREFIX ""
      OUTPUT_NAME "${module}_ex"
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON
      LIBRARY_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:config_tests>)
    target_link_libraries(${target} PRIVATE vtx_structs)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/scanner_lib)
    target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
    add_dependencies(config_tests ${target})
  endforeach()
  # The second one adds the decorate hooks.
  target_compile_definitions(vtx_desc_test_module_XDECO PRIVATE XTEST_DECORATE=1)
  target_compile_definitions(config_tests PRIVATE
    XTEST_EX_PATH="$<TARGET_FILE:vtx_desc_test_module_XTEST>"
    XDECO_EX_PATH="$<TARGET_FILE:vtx_desc_test_module_XDECO>"
    ZORPA_EX_PATH="$<TARGET_FILE:ZORPA_ex>")
  add_dependencies(config_tests ZORPA_ex)
endif()
