# The Windows build: platform_wdm is the real kernel. Drivers compile against the
# DDK headers of mingw-w64 (behind the few wrappers in include/) and link the
# kernel's import libraries; there is no C or C++ runtime in kernel mode.
find_path(WDM_DDK_INCLUDE_DIR ddk/wdm.h REQUIRED)
find_library(WDM_NTOSKRNL_LIBRARY ntoskrnl REQUIRED)
find_library(WDM_HAL_LIBRARY hal REQUIRED)
find_library(WDM_USBD_LIBRARY usbd REQUIRED)

add_library(platform_wdm INTERFACE)
target_include_directories(platform_wdm INTERFACE ${PROJECT_SOURCE_DIR}
                                                  ${CMAKE_CURRENT_LIST_DIR}/include)
target_include_directories(platform_wdm SYSTEM INTERFACE ${WDM_DDK_INCLUDE_DIR}/ddk)
target_link_libraries(platform_wdm INTERFACE platform_common ${WDM_NTOSKRNL_LIBRARY}
                                             ${WDM_HAL_LIBRARY} ${WDM_USBD_LIBRARY})
# "platform/wdm/verifier.h" names the verifier hooks of the Linux build; kernel code
# here finds the Windows one in include/platform/wdm first.
target_compile_options(platform_wdm INTERFACE -iquote ${CMAKE_CURRENT_LIST_DIR}/include)
# Kernel code: no exceptions, no run-time type information, no guarded statics and
# no hosted library. memcpy and memset come from ntoskrnl.exe.
target_compile_options(platform_wdm INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
  -ffreestanding -fno-stack-protector)
# A native image entered at DriverEntry; only the explicitly exported operations
# are exported, and anything that would need a runtime fails the link.
target_link_options(platform_wdm INTERFACE
  -nostdlib -Wl,--subsystem,native -Wl,--entry,DriverEntry -Wl,--wdmdriver
  -Wl,--disable-auto-image-base -Wl,--image-base,0x140000000
  -Wl,--exclude-all-symbols -Wl,--dynamicbase -Wl,--nxcompat -Wl,--no-undefined)

# A kernel driver is a .sys file without the "lib" prefix.
function(lumacrest_kernel_driver target)
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".sys"
                                             POSITION_INDEPENDENT_CODE OFF)
endfunction()
