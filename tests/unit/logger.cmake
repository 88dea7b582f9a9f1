# The data logger's parts in-process: decoding and maps against the page's own
# answers, the database (its thread, limits, damage, exports), thinning for charts.
orvo_add_test(logger_pageparity ${CMAKE_CURRENT_LIST_DIR}/tst_logger_pageparity.cpp TIMEOUT 60)
orvo_add_test(logger_unit ${CMAKE_CURRENT_LIST_DIR}/tst_logger.cpp TIMEOUT 180)
