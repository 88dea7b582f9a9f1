# The test draws its own images to embed; the code it tests does not need the GUI library.
orvo_add_test(tst_systemfun ${CMAKE_CURRENT_LIST_DIR}/tst_systemfun.cpp LINK Qt6::Gui TIMEOUT 300)
orvo_add_test(tst_email ${CMAKE_CURRENT_LIST_DIR}/tst_email.cpp
  TIMEOUT 300)
orvo_add_test(tst_pdflayout ${CMAKE_CURRENT_LIST_DIR}/tst_pdflayout.cpp LINK orvoui TIMEOUT 300)
