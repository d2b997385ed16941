corvane_test(test_window
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window.cpp
    LINK fake_messagebox platform_pump platform_clock platform_profile platform_serialline platform_sockets platform_echo)
corvane_test(test_addresswidget
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_addresswidget.cpp
    LINK fake_messagebox)

# "Serial devices..." and the COM Port list's tooltip, against pseudo-terminals.
corvane_test(test_serial_devices
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_serial_devices.cpp
    LINK fake_messagebox platform_pump platform_clock platform_profile platform_serialline platform_sockets platform_echo)
corvane_test(test_window_close
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window_close.cpp
    LINK fake_sockets fake_echo fake_clock fake_pump fake_messagebox fake_serialline platform_profile
    TIMEOUT 300)
