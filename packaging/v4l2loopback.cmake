# Installs the kernel module settings of the device service's v4l2loopback
# output: the module's options (four devices labelled "Zelvo Webcam" to
# "Zelvo Webcam #4", exclusive_caps) and loading it at boot. kmod reads
# <prefix>/lib/modprobe.d and systemd <prefix>/lib/modules-load.d for the
# /usr prefix of the packages.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/modprobe.d/zelvo-v4l2loopback.conf
  DESTINATION lib/modprobe.d COMPONENT runtime)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/modules-load.d/zelvo-v4l2loopback.conf
  DESTINATION lib/modules-load.d COMPONENT runtime)
