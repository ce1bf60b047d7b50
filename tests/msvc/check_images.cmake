# Checks the PE headers of the Microsoft-ABI images (the DLLs and the
# programs), as the Windows loader reads them:
#   - on i686, every image lists its exception handlers (SafeSEH): the "no
#     SEH" flag (IMAGE_DLLCHARACTERISTICS_NO_SEH, 0x0400) is clear, the load
#     configuration directory is there and reaches SEHandlerCount, the handler
#     table is not empty, and it and each handler lie inside the image; a
#     32-bit image without the table may register no handler, so none of its
#     catches would run on Windows;
#   - quorvex.dll and yelk.dll have distinct preferred base addresses, their
#     images not overlapping there, so that neither needs relocating when both
#     load at their preferred places.
# Run as: cmake -DREADOBJ=.../llvm-readobj -DARCH=i686|x86_64 -DIMAGES=a.exe|b.dll|...
#         -DDLL=.../quorvex.dll -DYELK=.../yelk.dll -P check_images.cmake
cmake_minimum_required(VERSION 3.20)

include(${CMAKE_CURRENT_LIST_DIR}/../script_support.cmake)
quorvex_script_arguments(READOBJ ARCH IMAGES DLL YELK)

set(failures "")

# read_headers(FILE PREFIX): PREFIX_base, PREFIX_size (numbers) and
# PREFIX_text (the whole listing) of FILE.
function(read_headers file prefix)
  execute_process(COMMAND ${READOBJ} --file-headers --coff-load-config ${file}
    OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${READOBJ} ${file} failed: ${status}")
  endif()
  if(NOT text MATCHES "\n *ImageBase: (0x[0-9A-Fa-f]+)\n")
    message(FATAL_ERROR "${file}: no ImageBase in\n${text}")
  endif()
  math(EXPR base "${CMAKE_MATCH_1}")
  if(NOT text MATCHES "\n *SizeOfImage: ([0-9]+)\n")
    message(FATAL_ERROR "${file}: no SizeOfImage")
  endif()
  set(${prefix}_base ${base} PARENT_SCOPE)
  set(${prefix}_size ${CMAKE_MATCH_1} PARENT_SCOPE)
  set(${prefix}_text "${text}" PARENT_SCOPE)
endfunction()

# ---- SafeSEH, every i686 image -----------------------------------------------------
string(REPLACE "|" ";" images "${IMAGES}")
list(LENGTH images image_count)
if(image_count EQUAL 0)
  message(FATAL_ERROR "no images given")
endif()
foreach(image IN LISTS images)
  get_filename_component(name ${image} NAME)
  read_headers(${image} img)
  if(NOT ARCH STREQUAL "i686")
    continue()
  endif()
  if(NOT img_text MATCHES "\n *Characteristics \\[ \\((0x[0-9A-Fa-f]+)\\)\n *IMAGE_DLL_CHARACTERISTICS")
    list(APPEND failures "${name}: no DLL characteristics")
    continue()
  endif()
  math(EXPR no_seh "${CMAKE_MATCH_1} & 0x400")
  if(NOT no_seh EQUAL 0)
    list(APPEND failures "${name}: marked NO_SEH (DllCharacteristics ${CMAKE_MATCH_1})")
  endif()
  # The directory must reach SEHandlerCount (offset 68, 4 bytes).
  if(NOT img_text MATCHES "LoadConfigTableRVA: (0x[0-9A-Fa-f]+)\n *LoadConfigTableSize: (0x[0-9A-Fa-f]+)")
    list(APPEND failures "${name}: no load configuration entry in the data directory")
    continue()
  endif()
  math(EXPR config_rva "${CMAKE_MATCH_1}")
  math(EXPR config_size "${CMAKE_MATCH_2}")
  if(config_rva EQUAL 0 OR config_size LESS 72)
    list(APPEND failures "${name}: load configuration at RVA ${config_rva}, ${config_size} bytes (72 needed)")
    continue()
  endif()
  if(NOT img_text MATCHES "\n *SEHandlerTable: (0x[0-9A-Fa-f]+)\n *SEHandlerCount: ([0-9]+)\n")
    list(APPEND failures "${name}: the load configuration has no handler table")
    continue()
  endif()
  math(EXPR table "${CMAKE_MATCH_1}")
  set(count ${CMAKE_MATCH_2})
  math(EXPR end "${img_base} + ${img_size}")
  if(count EQUAL 0)
    list(APPEND failures "${name}: the handler table is empty")
  endif()
  if(table LESS img_base OR NOT table LESS end)
    list(APPEND failures "${name}: the handler table (${CMAKE_MATCH_1}) lies outside the image")
  endif()
  string(REGEX MATCH "SEHTable \\[\n[^]]*\\]" listed "${img_text}")
  string(REGEX MATCHALL "0x[0-9A-Fa-f]+" handlers "${listed}")
  list(LENGTH handlers listed_count)
  if(NOT listed_count EQUAL count)
    list(APPEND failures "${name}: ${listed_count} handlers listed, SEHandlerCount says ${count}")
  endif()
  foreach(handler IN LISTS handlers)
    math(EXPR address "${handler}")
    if(address LESS img_base OR NOT address LESS end)
      list(APPEND failures "${name}: handler ${handler} lies outside the image")
    endif()
  endforeach()
endforeach()

# ---- the DLLs' base addresses -------------------------------------------------------
read_headers(${DLL} quorvex)
read_headers(${YELK} yelk)
math(EXPR quorvex_end "${quorvex_base} + ${quorvex_size}")
math(EXPR yelk_end "${yelk_base} + ${yelk_size}")
math(EXPR quorvex_hex "${quorvex_base}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR yelk_hex "${yelk_base}" OUTPUT_FORMAT HEXADECIMAL)
if(quorvex_base LESS yelk_end AND yelk_base LESS quorvex_end)
  list(APPEND failures "quorvex.dll (${quorvex_hex}, ${quorvex_size} bytes) and yelk.dll (${yelk_hex}, "
                       "${yelk_size} bytes) overlap at their preferred base addresses")
endif()

quorvex_script_report(failures)
if(ARCH STREQUAL "i686")
  message(STATUS "${image_count} images list their exception handlers (no NO_SEH flag, a non-empty SafeSEH table)")
endif()
message(STATUS "quorvex.dll at ${quorvex_hex}, yelk.dll at ${yelk_hex}: apart")
