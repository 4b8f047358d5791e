# Compiles each file of compile_cases/ the way the system is compiled (its one
# include root) and runs the system's symbol check on the object. Each case
# names the layer that must stop it: the include root (the compile fails on
# the hidden header) or the symbol check (it reports the platform name).
#   cmake -DCXX=<compiler> -DINCLUDE=<system include root> -DNM=<nm>
#         -DCHECK=<check_system_symbols.cmake> -DCASES=<dir> -DWORK=<dir> -P ...
set(expectations
  "include_after_comment|compile|host/session.h"
  "include_split_by_splice|compile|host/session.h"
  "bare_host_declaration|symbols|nimbrel::host::ErrorFromErrno(int)"
  "include_through_parent|symbols|nimbrel::host::ErrorFromErrno(int)"
  "ce_surface_only|none|-")
# A layer that stopped a case must name what it stopped: else the case
# failed for another reason.
function(expect_named name output named)
  string(FIND "${output}" "${named}" at)
  if(at EQUAL -1)
    list(APPEND failures "${name}: stopped without naming ${named}:\n${output}")
    set(failures "${failures}" PARENT_SCOPE)
  endif()
endfunction()

file(MAKE_DIRECTORY ${WORK})
set(failures "")
foreach(expectation ${expectations})
  string(REPLACE "|" ";" fields "${expectation}")
  list(GET fields 0 name)
  list(GET fields 1 stopped_by)
  list(GET fields 2 named)
  set(object ${WORK}/${name}.o)
  execute_process(COMMAND ${CXX} -std=c++20 -I${INCLUDE} -c ${CASES}/${name}.cpp -o ${object}
                  RESULT_VARIABLE compiled OUTPUT_VARIABLE compile_out ERROR_VARIABLE compile_err)
  if(stopped_by STREQUAL "compile")
    if(compiled EQUAL 0)
      list(APPEND failures "${name}: compiled, but the include root must hide ${named}")
    else()
      expect_named(${name} "${compile_err}" "${named}")
    endif()
    continue()
  endif()
  if(NOT compiled EQUAL 0)
    list(APPEND failures "${name}: does not compile:\n${compile_err}")
    continue()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DNM=${NM} -DFILES=${object} -P ${CHECK}
                  RESULT_VARIABLE checked OUTPUT_VARIABLE check_out ERROR_VARIABLE check_err)
  if(stopped_by STREQUAL "none")
    if(NOT checked EQUAL 0)
      list(APPEND failures "${name}: the symbol check refused a CE-only object:\n${check_err}")
    endif()
  elseif(checked EQUAL 0)
    list(APPEND failures "${name}: the symbol check let ${named} through")
  else()
    expect_named(${name} "${check_err}" "${named}")
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
