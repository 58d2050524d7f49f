# bench_plugin: the plotra-plugin program under the fake host against a loopback stand-in service:
# small-call latency beside a bare keep-alive libcurl request to the same server, calls per second
# with 64 in flight, start-up time, idle memory, and the time to shape a 4 MB answer.
add_executable(bench_plugin ${CMAKE_CURRENT_LIST_DIR}/plugin_bench.cpp)
target_link_libraries(bench_plugin PRIVATE plotra ovrin_testing CURL::libcurl PkgConfig::HTTPLIB)
target_compile_definitions(bench_plugin PRIVATE OVRIN_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_plugin plotra-plugin)
