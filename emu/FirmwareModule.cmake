# Builds further PEIMs the way the firmware image is built (compiler, flags and link rules from
# image/Firmware.cmake), for running under the emulator: the channel test module and the test
# fixtures. Included wherever such a module is built; needs QUORVEL_FIRMWARE.
include_guard(GLOBAL)
include(${PROJECT_SOURCE_DIR}/image/Firmware.cmake)

# quorvel_emu_firmware_module(<target> <sources>... [LIBRARIES <archive>...])
# Compiles each source (C++ or C) with quorvel_firmware_object and links <target>.efi with its map
# (<target>.map) in the current binary directory, with the firmware archives given (such as the
# channel library). The target builds with ALL; read the paths from its properties QUORVEL_EFI and
# QUORVEL_MAP.
function(quorvel_emu_firmware_module target)
  cmake_parse_arguments(PARSE_ARGV 1 module "" "" "LIBRARIES")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(objects)
  foreach(source ${module_UNPARSED_ARGUMENTS})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    cmake_path(REPLACE_EXTENSION relative LAST_ONLY .obj OUTPUT_VARIABLE object)
    quorvel_firmware_object(${source} ${dir}/obj/${object})
    list(APPEND objects ${dir}/obj/${object})
  endforeach()
  set(efi ${CMAKE_CURRENT_BINARY_DIR}/${target}.efi)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  add_custom_command(OUTPUT ${efi}
    BYPRODUCTS ${map}
    COMMAND ${QUORVEL_FW_LINK} ${QUORVEL_FIRMWARE_LINK_FLAGS} /map:${map} /out:${efi} ${objects}
            ${module_LIBRARIES}
    DEPENDS ${objects} ${module_LIBRARIES}
    COMMENT "Firmware: linking ${target}.efi"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${efi})
  set_target_properties(${target} PROPERTIES QUORVEL_EFI ${efi} QUORVEL_MAP ${map})
endfunction()
