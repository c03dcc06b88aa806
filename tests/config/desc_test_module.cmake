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
  # ZXML_ex: ZORPA_ex's descriptions with Ex_DoXml.
  add_library(vtx_desc_test_module_ZXML MODULE
    ${PROJECT_SOURCE_DIR}/Scanners/Hameg_HMP40X0_Power_Supplies/zorpa_ex/zorpa_ex.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zxml_doxml.cc)
  set_target_properties(vtx_desc_test_module_ZXML PROPERTIES
    PREFIX ""
    OUTPUT_NAME "ZXML_ex"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:config_tests>)
  target_compile_definitions(vtx_desc_test_module_ZXML PRIVATE ZORPA_EX_BUILD)
  target_link_libraries(vtx_desc_test_module_ZXML PRIVATE vtx_structs zorpa_ex_headers)
  target_link_options(vtx_desc_test_module_ZXML PRIVATE -Wl,--exclude-libs,ALL)
  add_dependencies(config_tests vtx_desc_test_module_ZXML)
  target_link_libraries(config_tests PRIVATE zorpa_ex_headers)
  target_compile_definitions(config_tests PRIVATE
    XTEST_EX_PATH="$<TARGET_FILE:vtx_desc_test_module_XTEST>"
    ZXML_EX_PATH="$<TARGET_FILE:vtx_desc_test_module_ZXML>"
    XDECO_EX_PATH="$<TARGET_FILE:vtx_desc_test_module_XDECO>"
    ZORPA_EX_PATH="$<TARGET_FILE:ZORPA_ex>")
  add_dependencies(config_tests ZORPA_ex)
endif()
