# Fails when the system's objects name anything of the platform's own
# namespaces (nimbrel::host, nimbrel::sim, nimbrel::ui ...), whether they
# define it or leave it for the linker. The system reaches the platform only
# through the CE surface of platform/ce, which lives in the global namespace;
# a declaration written by hand, without any include, still leaves its
# mangled name here.
#   cmake -DNM=<nm> -DFILES=<archive or objects> -P check_system_symbols.cmake
if(NOT NM OR NOT FILES)
  message(FATAL_ERROR "usage: cmake -DNM=<nm> -DFILES=<files> -P check_system_symbols.cmake")
endif()
execute_process(COMMAND ${NM} -C -A ${FILES}
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${FILES}:\n${errors}")
endif()
string(REGEX MATCHALL "[^\n]*nimbrel::[^\n]*" bad "${listing}")
if(bad)
  list(JOIN bad "\n" text)
  message(FATAL_ERROR "The system may use only the CE surface of platform/ce; it names:\n${text}")
endif()
