# cmake -DBUILD=<build dir> -DPREFIX=<empty dir> -DCC=<C compiler> -P InstallCheck.cmake
# Installs the build into PREFIX and checks that the tool, the firmware outputs, the channel
# library and its header are there, that the installed header compiles as strict C on its own, and
# that the installed quorvel boots the installed image emulated, loose and in place, with the
# module's messages seen through the installed map and nothing taken from the build tree.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(file bin/quorvel firmware/QuorvelPei.efi firmware/QuorvelPei.map firmware/QuorvelPei.ffs
             firmware/QuorvelPeiSample.fv firmware/QuorvelPei.report.txt
             firmware/lib/QuorvelChannel.lib firmware/include/QuorvelChannel.h)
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

# Boots from the installed tree: the default image, the image named, the sample volume in place.
set(firmware ${PREFIX}/firmware)
foreach(boot "boot;--recovery;--emulate"
             "boot;--recovery;--emulate;--efi;${firmware}/QuorvelPei.efi"
             "boot;--recovery;--emulate;--image;${firmware}/QuorvelPeiSample.fv")
  execute_process(COMMAND ${PREFIX}/bin/quorvel ${boot} --messages --json
                  WORKING_DIRECTORY ${PREFIX}
                  RESULT_VARIABLE status OUTPUT_VARIABLE report ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "installed quorvel ${boot}: exit ${status}\n${errors}${report}")
  endif()
  string(JSON problem_type TYPE "${report}" entry map problem)
  string(JSON map GET "${report}" entry map file)
  string(JSON fault_type TYPE "${report}" entry fault)
  string(JSON messages LENGTH "${report}" messages)
  if(NOT problem_type STREQUAL "NULL" OR NOT fault_type STREQUAL "NULL" OR messages EQUAL 0)
    message(FATAL_ERROR "installed quorvel ${boot}: the module's messages are not seen:\n${report}")
  endif()
  string(JSON image GET "${report}" entry image)
  if(NOT map STREQUAL "${firmware}/QuorvelPei.map" OR NOT image MATCHES "^${firmware}/")
    message(FATAL_ERROR "installed quorvel ${boot}: runs ${image} with the map ${map}, not the "
                        "installed ones")
  endif()
endforeach()
