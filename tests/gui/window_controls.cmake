# The main window: its controls, the mode switches, the status log, CLOSE and About.
corvane_test(test_window SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window.cpp
    FAKES messagebox)
corvane_test(test_addresswidget SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_addresswidget.cpp
    FAKES messagebox)

# "Serial devices..." and the COM Port list's tooltip, against pseudo-terminals.
corvane_test(test_serial_devices SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_serial_devices.cpp
    FAKES messagebox)

# The dialog templates against the controls the code addresses.
corvane_test(test_dialog_templates SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_dialog_templates.cpp
    FAKES messagebox)

# CLOSE, Escape and the signals during each kind of job, on the fakes.
corvane_test(test_window_close SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window_close.cpp
    FAKES sockets echo clock pump messagebox serialline
    TIMEOUT 300)
