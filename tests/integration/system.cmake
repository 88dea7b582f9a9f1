orvo_add_test(tst_system_http ${CMAKE_CURRENT_LIST_DIR}/tst_system_http.cpp
  TIMEOUT 600)
orvo_add_test(tst_pdf_http ${CMAKE_CURRENT_LIST_DIR}/tst_pdf_http.cpp TIMEOUT 300)
