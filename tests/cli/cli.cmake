corvane_test(test_cli
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cli.cpp ${CMAKE_CURRENT_LIST_DIR}/run_program.cpp
    LINK platform_clock
    TIMEOUT 300)
add_dependencies(test_cli avrellash)
