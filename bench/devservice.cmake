# bench_devservice: plotra-devservice's answer time on a kept-alive connection, the first request
# beside the ones after it, through libcurl as `curl URL --next URL` sends them.
# `bench_devservice --binary PATH` measures another build of the service.
add_executable(bench_devservice ${CMAKE_CURRENT_LIST_DIR}/devservice_bench.cpp)
target_link_libraries(bench_devservice PRIVATE ovrin_testing CURL::libcurl)
target_compile_definitions(bench_devservice PRIVATE OVRIN_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_devservice plotra-devservice)
