# Logging sessions in the real binary against the Modbus slave fixture and
# pymodbus; the disk tests mount a small tmpfs and report "skipped" where that
# is not allowed.
orvo_add_test(logger_http ${CMAKE_CURRENT_LIST_DIR}/tst_logger_http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modbus_regs_support.h TIMEOUT 300)
