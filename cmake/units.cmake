# Compiles files a batch at a time: the build writes units that include up to
# `batch` files each, so the templates those files share are emitted once per
# unit instead of once per file. A unit names its files relative to `base`
# (which must be an include directory of the target), so a clone at another
# path writes the same units and the compiler cache serves their objects.
function(rivul_units out prefix base batch)
  set(units)
  set(content "")
  set(count 0)
  set(index 0)
  list(LENGTH ARGN total)
  set(seen 0)
  foreach(file ${ARGN})
    file(RELATIVE_PATH rel ${base} ${file})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR seen "${seen} + 1")
    if(count EQUAL batch OR seen EQUAL total)
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/units/${prefix}_${index}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "${content}" @ONLY)
      list(APPEND units ${unit})
      set(content "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${out} ${units} PARENT_SCOPE)
endfunction()
