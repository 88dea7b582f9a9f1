orvo_add_test(tst_core ${CMAKE_CURRENT_LIST_DIR}/tst_core.cpp TIMEOUT 60)
