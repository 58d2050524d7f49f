# bench_client: sequential small GETs through AgentClient against a loopback cpp-httplib server,
# beside a bare libcurl loop on one reused easy handle and an easy-handle-per-call loop over a
# shared connection cache.
add_executable(bench_client ${CMAKE_CURRENT_LIST_DIR}/client_bench.cpp)
target_link_libraries(bench_client PRIVATE plotra CURL::libcurl PkgConfig::HTTPLIB)
target_include_directories(bench_client PRIVATE ${PROJECT_SOURCE_DIR}/tests/testing)
