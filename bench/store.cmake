# storeBench: what opening a writer's store costs on a store of a million
# blocks: the directory listing and removal of stale temporaries beside
# loading the index and the whole open. Run: build/bench/storeBench
# [--dir=PATH] [--blocks=N] [--temporaries=T] (Google Benchmark flags apply).
add_executable(storeBench ${CMAKE_CURRENT_SOURCE_DIR}/storeBench.cpp)
maptree_target_settings(storeBench)
target_link_libraries(storeBench PRIVATE maptree benchmark::benchmark)
