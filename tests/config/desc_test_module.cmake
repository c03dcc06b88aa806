# The description library of the configuration readers' tests, beside the
# test program so that a directory XTEST_<n> finds it by name as the
# product finds ZORPA_ex. Built only for the tests.
if(TARGET config_tests)
  add_library(vtx_desc_test_module MODULE ${CMAKE_CURRENT_LIST_DIR}/test_desc_library.cc)
  set_target_properties(vtx_desc_test_module PROPERTIES
    PREFIX ""
    OUTPUT_NAME "XTEST_ex"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:config_tests>)
  target_link_libraries(vtx_desc_test_module PRIVATE vtx_structs)
  target_include_directories(vtx_desc_test_module PRIVATE ${PROJECT_SOURCE_DIR}/scanner_lib)
  target_link_options(vtx_desc_test_module PRIVATE -Wl,--exclude-libs,ALL)
  add_dependencies(config_tests vtx_desc_test_module)
  target_compile_definitions(config_tests PRIVATE
    XTEST_EX_PATH="$<TARGET_FILE:vtx_desc_test_module>"
    ZORPA_EX_PATH="$<TARGET_FILE:ZORPA_ex>")
  add_dependencies(config_tests ZORPA_ex)
endif()
