# The TFTP upgrade's handling of a misbehaving agent: the real window and real
# UDP sockets against the scripted agent (tools/tftp-agent) at port 69, so it
# skips without root; the clock runs fast and pings go to the fake echo.
corvane_test(tftpflash_faults
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tftp_flash.cpp ${CMAKE_SOURCE_DIR}/tests/peers/tftpd.cpp
    LINK fake_clock fake_pump fake_messagebox fake_echo platform_sockets platform_profile platform_serialline
    TIMEOUT 120 LABELS peers)
add_dependencies(tftpflash_faults tftp-agent)
