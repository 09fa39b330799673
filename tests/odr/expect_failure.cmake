# Builds units into an archive and links all of it with MAIN as the program is linked; the link
# must fail. Arguments: CXX, AR, OUT (a scratch directory), SOURCES (the units, "|"-separated), MAIN,
# EXPECT (a text the link's message must hold).
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
set(flags -O2 -std=c++23 -flto=auto -ffat-lto-objects)
set(objects)
string(REPLACE "|" ";" SOURCES "${SOURCES}")
foreach(source ${SOURCES})
  get_filename_component(name ${source} NAME_WE)
  execute_process(COMMAND ${CXX} ${flags} -c ${source} -o ${OUT}/${name}.o RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "compiling ${source} failed: ${err}")
  endif()
  list(APPEND objects ${OUT}/${name}.o)
endforeach()
execute_process(COMMAND ${AR} cr ${OUT}/liblib.a ${objects} RESULT_VARIABLE rc)
execute_process(
  COMMAND ${CXX} ${flags} -Werror=odr -Werror=lto-type-mismatch ${MAIN}
          -Wl,--whole-archive ${OUT}/liblib.a -Wl,--no-whole-archive -o ${OUT}/program
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "the link succeeded; it must refuse ${EXPECT}")
endif()
string(FIND "${err}" "${EXPECT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the link failed without \"${EXPECT}\":\n${err}")
endif()
