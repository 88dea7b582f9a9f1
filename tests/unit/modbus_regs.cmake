orvo_add_test(registercodec ${CMAKE_CURRENT_LIST_DIR}/tst_registercodec.cpp)
# The same cases where the user's locale writes a decimal comma.
add_test(NAME registercodec_de COMMAND registercodec)
set_tests_properties(registercodec_de PROPERTIES TIMEOUT 60 LABELS unit
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=de_DE.UTF-8;ORVO_EXPECT_DECIMAL_COMMA=1")

# The engine library must work without the GUI library: a program that links
# only it (this test) loads neither Qt Gui nor Qt Widgets.
add_test(NAME engine_without_gui COMMAND /bin/sh -c
  "! ldd \"$1\" | grep -E 'libQt6(Gui|Widgets)'" engine_without_gui $<TARGET_FILE:registercodec>)
set_tests_properties(engine_without_gui PROPERTIES LABELS unit TIMEOUT 30)
