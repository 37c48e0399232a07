# Sound devices: PortAudio for real devices, udev for device changes, libgsm for the GSM
# 06.10 blocks the devices code and decode.
pkg_check_modules(KALVO_PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(KALVO_UDEV REQUIRED IMPORTED_TARGET libudev)
find_library(KALVO_GSM_LIB gsm REQUIRED)
target_link_libraries(${name} PUBLIC PkgConfig::KALVO_PORTAUDIO PkgConfig::KALVO_UDEV ${KALVO_GSM_LIB})
# The sound server, played and recorded on directly where ALSA leads there anyway.
pkg_check_modules(KALVO_PULSE REQUIRED IMPORTED_TARGET libpulse)
target_link_libraries(${name} PRIVATE PkgConfig::KALVO_PULSE)
# Sample-rate conversion for sound devices that cannot run at 8 kHz.
pkg_check_modules(KALVO_SOXR REQUIRED IMPORTED_TARGET soxr)
target_link_libraries(${name} PUBLIC PkgConfig::KALVO_SOXR)
# The sound system's own diagnostics (ALSA's error handler, JACK's messages and server start)
# are silenced where PortAudio probes the devices.
pkg_check_modules(KALVO_ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(KALVO_JACK REQUIRED IMPORTED_TARGET jack)
target_link_libraries(${name} PRIVATE PkgConfig::KALVO_ALSA PkgConfig::KALVO_JACK)
