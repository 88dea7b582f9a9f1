# Unit tests of the pages' pure modules (node's test runner, no browser).
find_program(ORVO_NODE node)
if(ORVO_NODE)
  foreach(_name addresses formats grouping logdata map pagevectors)
    add_test(NAME js_${_name} COMMAND ${ORVO_NODE} --test --test-reporter=spec
      ${CMAKE_CURRENT_LIST_DIR}/js/${_name}.test.mjs)
    set_tests_properties(js_${_name} PROPERTIES TIMEOUT 60 LABELS "unit")
  endforeach()
endif()
