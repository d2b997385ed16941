# The remembered settings through the real window, the profile in a temporary folder.
corvane_test(test_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_settings.cpp
    FAKES messagebox)
