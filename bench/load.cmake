# bench_load: the plotra-plugin binary under load (bursts, a host that stops reading, 16 MiB
# frames) with peak threads, VmHWM and the settled resident set, beside small-call latency and the
# 64-in-flight rate. `bench_load --binary PATH` measures another build of the plugin.
add_executable(bench_load ${CMAKE_CURRENT_LIST_DIR}/load_bench.cpp)
target_link_libraries(bench_load PRIVATE ovrin_testing PkgConfig::HTTPLIB)
target_compile_definitions(bench_load PRIVATE OVRIN_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_load plotra-plugin)
