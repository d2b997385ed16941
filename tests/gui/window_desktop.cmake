# The window on a real X desktop (Xvfb with openbox, started by the test; it
# skips where they are missing). The probe is the program's window on the real
# services, reporting where the window manager put it and every control.
add_executable(window-probe ${CMAKE_CURRENT_LIST_DIR}/window_probe.cpp)
target_include_directories(window-probe PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(window-probe PRIVATE corvane_system ${CORVANE_REAL_SERVICES})
set_target_properties(window-probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
corvane_test(test_window_desktop SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window_desktop.cpp
    DEPENDS window-probe avrellash
    TIMEOUT 300)
