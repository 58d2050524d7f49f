# bench_mcp: a small tools/call through plugin-host mcp beside the same call straight over the bus
# (p50 of both, their ratio), and calls per second with 64 in flight through the bridge.
add_executable(bench_mcp ${CMAKE_CURRENT_LIST_DIR}/mcp_bench.cpp)
target_link_libraries(bench_mcp PRIVATE common ovrin_testing PkgConfig::HTTPLIB)
target_compile_definitions(bench_mcp PRIVATE OVRIN_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_mcp plotra-plugin plugin-host)
