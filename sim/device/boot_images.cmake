# The boot images (keelboot, mcuboot for s0 and s1), the stand-in primary
# image, and the flash and OTP files corvane-assemble lays out from them.

set(_boot_console ${CMAKE_SOURCE_DIR}/subsys/bootloader/boot_console/boot_console.cpp)
set(_boot_includes ${CMAKE_SOURCE_DIR}/subsys/bootloader/include ${CMAKE_SOURCE_DIR}/drivers/hw_cc3xx/include)

corvane_image(keelboot VECTOR 0x0
  SOURCES ${KEELBOOT_IMAGE_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/image/keelboot_exports.cpp ${_boot_console} ${HW_CC3XX_IMAGE_SOURCES}
  LIBS keelboot_flow bl_soc_reset_hook platform_crypto
  DEVICES flash_controller)
target_include_directories(keelboot PRIVATE ${_boot_includes})
target_link_options(keelboot PRIVATE -Wl,-u,soc_reset_hook)

foreach(slot 0 1)
  if(slot EQUAL 0)
    set(_vector 0x8200)
  else()
    set(_vector 0x14200)
  endif()
  corvane_image(mcuboot_s${slot} VECTOR ${_vector}
    SOURCES ${MCUBOOT_IMAGE_SOURCES} ${_boot_console} ${HW_CC3XX_IMAGE_SOURCES}
    LIBS mcuboot_glue bl_soc_reset_hook platform_crypto
    DEVICES flash_controller)
  target_include_directories(mcuboot_s${slot} PRIVATE ${_boot_includes})
  target_compile_definitions(mcuboot_s${slot} PRIVATE MCUBOOT_SLOT=${slot} HW_CC3XX_ABORT_REBOOTS=1)
  target_link_options(mcuboot_s${slot} PRIVATE -Wl,-u,soc_reset_hook)
endforeach()

# The primary slot's image: the secure image and the application, else a
# small stand-in at the secure image's vector table. The stand-in also
# serves the update tests, whose images are a few pages.
corvane_image(hello_image VECTOR 0x20200 SOURCES ${CMAKE_SOURCE_DIR}/sim/device/image/hello/hello.cpp
  LIBS platform_boot DEVICES flash_controller)
if(TARGET tfm AND TARGET app_image)
  set(_primary_images tfm app_image)
  set(_assemble_primary --with-app)
else()
  set(_primary_images hello_image)
  set(_assemble_primary)
endif()

set(CORVANE_BOOT_IMAGE_TARGETS keelboot mcuboot_s0 mcuboot_s1 ${_primary_images})
set(CORVANE_BOOT_IMAGE_FILES)
foreach(t ${CORVANE_BOOT_IMAGE_TARGETS})
  list(APPEND CORVANE_BOOT_IMAGE_FILES $<TARGET_FILE:${t}>)
endforeach()

# Test keys made at build time: the s-slot signer (its hash goes into OTP)
# and the primary image's signer (its public key into each mcuboot build).
corvane_test_key(boot_s_key)
corvane_test_key(boot_app_key)
set(CORVANE_FLASH_FILE ${CMAKE_BINARY_DIR}/corvane.flash)
set(CORVANE_OTP_FILE ${CMAKE_BINARY_DIR}/corvane.flash.otp)
add_custom_command(OUTPUT ${CORVANE_FLASH_FILE} ${CORVANE_OTP_FILE}
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${CMAKE_CROSSCOMPILING_EMULATOR}
          $<TARGET_FILE:corvane-assemble> --s-key ${boot_s_key_PEM} --app-key ${boot_app_key_PEM}
          --flash ${CORVANE_FLASH_FILE} --otp ${CORVANE_OTP_FILE} ${_assemble_primary}
  DEPENDS corvane-assemble corvane_key_boot_s_key corvane_key_boot_app_key ${boot_s_key_PEM} ${boot_app_key_PEM}
  COMMENT "Assembling the module's flash and OTP files")
add_custom_target(corvane_flash ALL DEPENDS ${CORVANE_FLASH_FILE} ${CORVANE_BOOT_IMAGE_TARGETS})
