# Builds further PEIMs the way the firmware image is built (compiler, flags and link rules from
# image/Firmware.cmake), for running under the emulator: the channel test module and the test
# fixtures. Included wherever such a module is built; needs QUORVEL_FIRMWARE.
include_guard(GLOBAL)
include(${PROJECT_SOURCE_DIR}/image/Firmware.cmake)

# quorvel_emu_firmware_module(<target> <sources>...)
# Compiles each source with quorvel_firmware_object and links <target>.efi with its map
# (<target>.map) in the current binary directory. The target builds with ALL; read the paths
# from its properties QUORVEL_EFI and QUORVEL_MAP.
function(quorvel_emu_firmware_module target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(objects)
  foreach(source ${ARGN})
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
    DEPENDS ${objects}
    COMMENT "Firmware: linking ${target}.efi"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${efi})
  set_target_properties(${target} PROPERTIES QUORVEL_EFI ${efi} QUORVEL_MAP ${map})
endfunction()
