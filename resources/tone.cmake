# The demo tone that the app plays without a phone: "Webdriver Torso.mp3" in the app
# directory's resources, generated at build time (four seconds of short notes, 48 kHz stereo,
# encoded with libmp3lame).
find_program(ORVANTA_FFMPEG ffmpeg REQUIRED)

set(demo_tone_file "${CMAKE_BINARY_DIR}/Orvanta.app/Contents/Resources/Webdriver Torso.mp3")
# Notes of a quarter second (C5, E5, G5, C6 in turn), each with short ramps at both ends.
set(demo_tone_note "523.25*eq(mod(floor(t*4),4),0)+659.25*eq(mod(floor(t*4),4),1)+783.99*eq(mod(floor(t*4),4),2)+1046.5*eq(mod(floor(t*4),4),3)")
set(demo_tone_expr "0.4*sin(2*PI*t*(${demo_tone_note}))*min(1,mod(t,0.25)*80)*min(1,(0.25-mod(t,0.25))*80)")

add_custom_command(
  OUTPUT ${demo_tone_file}
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/Orvanta.app/Contents/Resources"
  COMMAND ${ORVANTA_FFMPEG} -nostdin -y -hide_banner -loglevel error
          -f lavfi -i "aevalsrc='${demo_tone_expr}':s=48000:c=stereo:d=4"
          -c:a libmp3lame -b:a 128k -fflags +bitexact -map_metadata -1 ${demo_tone_file}
  DEPENDS ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Generating the demo tone in Orvanta.app"
  VERBATIM)

add_custom_target(orvanta_demo_tone ALL DEPENDS ${demo_tone_file})
add_dependencies(orvanta_app_bundle orvanta_demo_tone)
