// The microphone driver's two devices on the in-process audio backend: the writer the router
// plays into, its output looped into the input of "Orvanta Microphone", as the installed driver
// makes them on a real server.
#pragma once

#include <string>

#include "media/audio/virtual_mic_driver.h"
#include "platform/audio/sim_audio_system.h"

namespace orvanta::test {

struct SimMicrophone {
  audio::DeviceID writer = audio::kNoDevice;
  audio::DeviceID microphone = audio::kNoDevice;
};

inline SimMicrophone addSimMicrophone(audio::SimAudioSystem& sim) {
  audio::SimAudioSystem::DeviceSpec writer;
  writer.uid = VirtualMicDriver::kWriterUID;
  writer.output = audio::SimAudioSystem::StreamSpec{};
  writer.bufferFrames = 1'024;  // the router asks for 1,024: 21 ms cycles
  audio::SimAudioSystem::DeviceSpec microphone;
  microphone.uid = VirtualMicDriver::kMicrophoneUID;
  microphone.name = VirtualMicDriver::kMicrophoneName;
  microphone.input = audio::SimAudioSystem::StreamSpec{};
  SimMicrophone devices;
  devices.writer = sim.addDevice(writer);
  devices.microphone = sim.addDevice(microphone);
  sim.setLoopback(devices.writer, devices.microphone);
  return devices;
}

}  // namespace orvanta::test
