# libFuzzer targets. They build only in a configuration of their own, with
# clang (GCC has no libFuzzer): tests/fuzz/run configures build-fuzz with
# -DCORVANE_FUZZ=ON, builds the target "fuzzers" and runs each for a while.
if(NOT CORVANE_FUZZ)
    return()
endif()

add_custom_target(fuzzers)

# corvane_fuzzer(NAME SOURCES a.cpp ... [FAKES service ...]): as corvane_test,
# every service not named as fake is the real one.
function(corvane_fuzzer name)
    cmake_parse_arguments(F "" "" "SOURCES;FAKES" ${ARGN})
    corvane_services(services FAKES ${F_FAKES})
    add_executable(${name} ${F_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests/fakes)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE corvane_system ${services})
    add_dependencies(fuzzers ${name})
endfunction()

corvane_fuzzer(fuzz_arguments SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_arguments.cpp
    FAKES messagebox pump clock serialline sockets echo)
corvane_fuzzer(fuzz_profile SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_profile.cpp)
corvane_fuzzer(fuzz_serial_burst SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_serial_burst.cpp
    FAKES serialline clock pump messagebox sockets echo)
corvane_fuzzer(fuzz_tftp_datagram SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_tftp_datagram.cpp
    FAKES echo sockets clock pump messagebox serialline)
