# The module's sources, one list per folder, shared by the host build and the firmware image so
# both compile the same files. The channel and the backends (backend/host, backend/x64) are kept
# apart: each build links the ones it needs.
set(QUORVEL_MODULE_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
cmake_path(NORMAL_PATH QUORVEL_MODULE_DIR)

set(QUORVEL_BASE_SOURCES
  ${QUORVEL_MODULE_DIR}/base/Guids.cpp
  ${QUORVEL_MODULE_DIR}/pei/BaseMemory.cpp)
set(QUORVEL_PEI_SOURCES
  ${QUORVEL_MODULE_DIR}/pei/PeiServicesLib.cpp
  ${QUORVEL_MODULE_DIR}/pei/HobLib.cpp)
set(QUORVEL_RECOVERY_SOURCES
  ${QUORVEL_MODULE_DIR}/recovery/QuorvelPei.cpp)
set(QUORVEL_PROGRESS_SOURCES
  ${QUORVEL_MODULE_DIR}/progress/Cmos.cpp
  ${QUORVEL_MODULE_DIR}/progress/ProgressRecord.cpp
  ${QUORVEL_MODULE_DIR}/progress/EntryMarker.cpp)
set(QUORVEL_PRINT_SOURCES
  ${QUORVEL_MODULE_DIR}/print/FormatText.cpp
  ${QUORVEL_MODULE_DIR}/print/RenderValue.cpp)
set(QUORVEL_CHANNEL_SOURCES
  ${QUORVEL_MODULE_DIR}/progress/DebugChannel.cpp
  ${QUORVEL_MODULE_DIR}/progress/RecordDecision.cpp)
# The channel's C entries (progress/QuorvelChannel.h), for the platform's other PEI modules: in
# the channel library (QuorvelChannel.lib), not in QuorvelPei.efi.
set(QUORVEL_CHANNEL_ENTRY_SOURCES
  ${QUORVEL_MODULE_DIR}/progress/ChannelEntries.cpp)

set(QUORVEL_MODULE_SOURCES
  ${QUORVEL_BASE_SOURCES} ${QUORVEL_PEI_SOURCES} ${QUORVEL_RECOVERY_SOURCES}
  ${QUORVEL_PROGRESS_SOURCES} ${QUORVEL_PRINT_SOURCES})

# Flags every build of module code uses: freestanding, no exceptions or RTTI, warnings as errors.
set(QUORVEL_MODULE_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -Wall -Wextra -Werror -Wshadow)
