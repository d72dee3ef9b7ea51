# Kill, disk-full and crash tests of the two programs (tests/killtest.sh,
# tests/reliabilityDiskfull.sh) and the tile comparison tool they use.
add_executable(reliabilitytiles ${CMAKE_CURRENT_SOURCE_DIR}/reliabilityTiles.cpp)
maptree_target_settings(reliabilitytiles)
target_link_libraries(reliabilitytiles PRIVATE maptree)

# Insertions stopped before every single store write (fork + a fault
# injection env that ends the child), and power cuts replayed from a
# recording env, also of runs through the program's sinks.
maptree_add_test(NAME reliabilityTests LIBRARY SOURCES reliabilityTest.cpp LIBS tilefeed_sources tilepublishCore)

# Imports and publishes of one store by several processes at once, and
# every program refusing a store whose lock cannot be taken.
maptree_add_test(NAME concurrencyTests LIBRARY
  SOURCES concurrencyTest.cpp
  LIBS maptree_imagegen maptree_programrunner)
add_dependencies(concurrencyTests tilefeed tilepublish)
if(TARGET tilecheck)
  add_dependencies(concurrencyTests tilecheck)
endif()
