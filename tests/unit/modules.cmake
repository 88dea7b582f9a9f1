orvo_add_test(tst_modulesmngr unit/tst_modulesmngr.cpp TIMEOUT 60)
orvo_add_test(tst_updates unit/tst_updates.cpp TIMEOUT 180)
