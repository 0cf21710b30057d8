// The devices the demo's commands record and play through: the device
// service (id 4) over the AudioUnit stand-in's paced engine, which captures
// from a WAV file and plays into one (48000 Hz stereo, as RemoteIO runs).
//
//   std::shared_ptr<NuvelaAudioUnitPlayout> played =
//       demo::StartDevices("in.wav", "played.wav");
//   ...                                   // the I/O service plays and records
//   demo::StopDevices(played);            // units gone, played.wav complete
#ifndef DEMO_DEMO_DEVICES_H_
#define DEMO_DEMO_DEVICES_H_

#include <memory>
#include <string>

#include "platform/audio_toolbox/nuvela_audio_unit_engine.h"

namespace demo {

// Units made from now on capture |capture| (empty: silence) and play into
// |played| (empty: nowhere); installs the device service.
std::shared_ptr<NuvelaAudioUnitPlayout> StartDevices(const std::string& capture,
                                                     const std::string& played);

// Stops the recorder and the player and waits (at most 2 s) until no unit
// is left and both are idle, so no unit thread calls into what exit tears
// down; then completes the played file.
void StopDevices(const std::shared_ptr<NuvelaAudioUnitPlayout>& played);

}  // namespace demo

#endif  // DEMO_DEMO_DEVICES_H_
