orvo_add_test(tst_modules_http integration/tst_modules_http.cpp TIMEOUT 240)
