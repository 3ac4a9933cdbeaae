# cmake -DBUILD=<build dir> -DPREFIX=<empty dir> -DCC=<C compiler> -P InstallCheck.cmake
# Installs the build into PREFIX and checks that the firmware outputs, the channel library and its
# header are there, and that the installed header compiles as strict C on its own.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(file firmware/QuorvelPei.efi firmware/QuorvelPei.ffs firmware/QuorvelPeiSample.fv
             firmware/QuorvelPei.report.txt firmware/lib/QuorvelChannel.lib
             firmware/include/QuorvelChannel.h)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(WRITE ${PREFIX}/header-check.c "#include <QuorvelChannel.h>\n"
     "void Announce(const void *Guid) {\n"
     "  QuorvelLogDebugMessage(QUORVEL_DEBUG_INFO, \"PEICORE.ENTRY([%g])\\n\", Guid);\n"
     "}\n")
execute_process(COMMAND ${CC} -std=c99 -pedantic -Wall -Wextra -Werror -fsyntax-only
                        -I${PREFIX}/firmware/include ${PREFIX}/header-check.c
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed header does not compile as C:\n${errors}")
endif()
