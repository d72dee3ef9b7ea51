# Kill, disk-full and crash tests of the two programs (tests/killtest.sh,
# tests/reliabilityDiskfull.sh) and the tile comparison tool they use.
add_executable(reliabilitytiles ${CMAKE_CURRENT_SOURCE_DIR}/reliabilityTiles.cpp)
maptree_target_settings(reliabilitytiles)
target_link_libraries(reliabilitytiles PRIVATE maptree)

# Insertions stopped before every single store write (fork + wrapped rename
# and pwrite); dlsym finds the wrapped calls.
maptree_add_test(NAME reliabilityTests LIBRARY SOURCES reliabilityTest.cpp LIBS ${CMAKE_DL_LIBS})
