# Whole-program tests of tilecheck on damaged stores: the program checks and
# repairs them, then tilefeed and tilepublish run on the result.
if(TARGET tilecheck)
  maptree_add_test(NAME tilecheckProgramTests LIBRARY SOURCES tilecheckTest.cpp
    LIBS tilecheckLib maptree_imagegen maptree_programrunner)
  add_dependencies(tilecheckProgramTests tilecheck tilefeed tilepublish)
endif()
