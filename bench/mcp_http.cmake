# bench_mcp_http: plugin-host mcp --http beside the stdio bridge (p50 of a small call, their
# ratio), calls per second with 64 in flight from 8 sessions, the resident set with 64 idle
# sessions, and a client that stops reading with 1,000 calls pending.
add_executable(bench_mcp_http ${CMAKE_CURRENT_LIST_DIR}/mcp_http_bench.cpp)
target_link_libraries(bench_mcp_http PRIVATE common ovrin_testing PkgConfig::HTTPLIB)
target_compile_definitions(bench_mcp_http PRIVATE OVRIN_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_mcp_http plotra-plugin plugin-host)
