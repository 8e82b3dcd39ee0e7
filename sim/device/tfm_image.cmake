# The secure-world image: chip start-up, platform init with the DRBG
# seeding, then the non-secure application at 0x28000; the application
# reaches the secure services through the five gateway veneers that the
# image exports at 0x27C00.
corvane_image(tfm VECTOR 0x20200
  SOURCES ${CMAKE_SOURCE_DIR}/modules/trusted-firmware-m/tfm_boards/src/system_init.cpp
          ${CMAKE_SOURCE_DIR}/modules/trusted-firmware-m/tfm_boards/src/tfm_image_entry.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/image/tfm_exports.cpp
  LIBS tfm_board tfm_secure_runtime vlk_security vlk_cc3xx_rng platform_crypto fw_info hal_vlkx_boot)
target_compile_definitions(tfm PRIVATE SIM_IMAGE_OWN_RESET=1)
