# Whole-program tests of tilepublish: they run the built program in temporary
# directories over stores written block by block. Until the program can be
# built (it needs the map layer) the suite is compiled and skipped.
maptree_add_test(NAME tilepublishProgramTests LIBRARY SOURCES tilepublishTest.cpp LIBS maptree_programrunner)
if(TARGET tilepublish)
  add_dependencies(tilepublishProgramTests tilepublish)
  target_compile_definitions(tilepublishProgramTests PRIVATE MAPTREE_HAVE_TILEPUBLISH=1)
else()
  target_compile_definitions(tilepublishProgramTests PRIVATE MAPTREE_HAVE_TILEPUBLISH=0)
endif()
