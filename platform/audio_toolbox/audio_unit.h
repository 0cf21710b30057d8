// AudioToolbox's I/O audio unit for Linux: the nine calls the device layer
// makes, from AudioComponentFindNext to AudioComponentInstanceDispose, over
// an engine that plays the hardware (platform/audio_toolbox/
// nuvela_audio_unit_engine.h).
//
//   AudioComponentDescription d = {kAudioUnitType_Output,
//                                  kAudioUnitSubType_RemoteIO,
//                                  kAudioUnitManufacturer_Apple, 0, 0};
//   AudioComponent c = AudioComponentFindNext(nullptr, &d);
//   AudioUnit unit = nullptr;
//   AudioComponentInstanceNew(c, &unit);                     // noErr
//   AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO,
//                        kAudioUnitScope_Output, 0, &one, 4);
//   AudioUnitInitialize(unit);
//   AudioOutputUnitStart(unit);  // the engine's thread calls the callbacks
//   AudioOutputUnitStop(unit);   // returns once no callback runs
//   AudioUnitUninitialize(unit);
//   AudioComponentInstanceDispose(unit);
//
// How it differs from the platform:
// - There is no hardware: a thread per started unit calls the input
//   callback, then the render callback, once per I/O buffer of the audio
//   session's IOBufferDuration x the unit's rate, paced by the monotonic
//   clock or stepped by the test (NuvelaAudioUnitAdvanceMs). Capture comes
//   from a WAV file or a generator (silence otherwise); what the render
//   callback leaves in the buffer goes to a WAV file and a tap.
// - Capture loses nothing and inserts nothing. A paced unit whose thread
//   falls behind the clock (a loaded machine) runs the cycles due back to
//   back, each with the next stretch of the source; the hardware would
//   have overrun. A unit started again, or a new one, continues the source
//   where the last cycle left it, where a microphone would have gone on
//   without anyone listening while no unit ran. Only a scripted stall
//   skips time, and it skips no capture either.
// - VoiceProcessingIO works as RemoteIO (no echo cancellation).
// - Only the properties the device layer sets are known: EnableIO,
//   SetRenderCallback, SetInputCallback, StreamFormat and MuteOutput. Each
//   call is checked (scope, element, size, value) and logged in the
//   engine's journal; anything else answers kAudioUnitErr_InvalidProperty.
// - Results can be scripted (NuvelaAudioUnitFaults): instance creation,
//   Initialize failing n times, Start ('nohw', '!rec', '!pla'), render
//   errors.
// - AudioOutputUnitStop and Dispose wait until the unit's thread is out
//   of its callbacks (the platform also does not return from Stop while a
//   callback of the unit runs), so neither may be called from a callback.
// - Each unit has its own lock. The engine's lock (configuration, journal,
//   the list of live units) is taken by the set-up calls and the stepped
//   clock, never by a cycle or AudioUnitRender.
#ifndef PLATFORM_AUDIO_TOOLBOX_AUDIO_UNIT_H_
#define PLATFORM_AUDIO_TOOLBOX_AUDIO_UNIT_H_

#include <stdint.h>

#include "platform/avfoundation/core_audio_types.h"

typedef int32_t OSStatus;
typedef uint32_t UInt32;
typedef uint32_t AudioUnitPropertyID;
typedef uint32_t AudioUnitScope;
typedef uint32_t AudioUnitElement;
typedef uint32_t AudioUnitRenderActionFlags;

enum : OSStatus {
  noErr = 0,
  kAudioUnitErr_InvalidProperty = -10879,
  kAudioUnitErr_InvalidParameter = -10878,
  kAudioUnitErr_InvalidElement = -10877,
  kAudioUnitErr_InvalidScope = -10866,
  kAudioUnitErr_InvalidPropertyValue = -10851,
  kAudioUnitErr_Uninitialized = -10867,
  kAudio_ParamError = -50,
};

// Four-character codes.
enum : uint32_t {
  kAudioUnitType_Output = 0x61756F75,              // 'auou'
  kAudioUnitSubType_RemoteIO = 0x72696F63,         // 'rioc'
  kAudioUnitSubType_VoiceProcessingIO = 0x7670696F,  // 'vpio'
  kAudioUnitManufacturer_Apple = 0x6170706C,       // 'appl'
  kAudioFormatLinearPCM = 0x6C70636D,              // 'lpcm'
};

// The platform's session and unit codes the device layer tells apart.
enum : OSStatus {
  kAudioSessionNoHardwareError = 0x6E6F6877,          // 'nohw'
  kAudioSessionCannotStartRecordingError = 0x21726563,  // '!rec'
  kAudioSessionCannotStartPlayingError = 0x21706C61,    // '!pla'
};

enum : AudioUnitScope {
  kAudioUnitScope_Global = 0,
  kAudioUnitScope_Input = 1,
  kAudioUnitScope_Output = 2,
};

enum : AudioUnitPropertyID {
  kAudioUnitProperty_StreamFormat = 8,
  kAudioUnitProperty_SetRenderCallback = 23,
  kAudioOutputUnitProperty_EnableIO = 2003,
  kAudioOutputUnitProperty_SetInputCallback = 2005,
  kAUVoiceIOProperty_MuteOutput = 2104,
};

enum : uint32_t {
  kAudioFormatFlagIsSignedInteger = 0x4,
  kAudioFormatFlagIsPacked = 0x8,
};

struct AudioComponentDescription {
  uint32_t componentType;
  uint32_t componentSubType;
  uint32_t componentManufacturer;
  uint32_t componentFlags;
  uint32_t componentFlagsMask;
};

struct AudioStreamBasicDescription {
  double mSampleRate;
  uint32_t mFormatID;
  uint32_t mFormatFlags;
  uint32_t mBytesPerPacket;
  uint32_t mFramesPerPacket;
  uint32_t mBytesPerFrame;
  uint32_t mChannelsPerFrame;
  uint32_t mBitsPerChannel;
  uint32_t mReserved;
};

struct AudioTimeStamp {
  double mSampleTime = 0;
  uint64_t mHostTime = 0;  // monotonic ns
};

typedef OSStatus (*AURenderCallback)(void* inRefCon,
                                     AudioUnitRenderActionFlags* ioActionFlags,
                                     const AudioTimeStamp* inTimeStamp,
                                     UInt32 inBusNumber,
                                     UInt32 inNumberFrames,
                                     AudioBufferList* ioData);

struct AURenderCallbackStruct {
  AURenderCallback inputProc;
  void* inputProcRefCon;
};

typedef struct NuvelaAudioComponent* AudioComponent;
typedef struct NuvelaAudioUnit* AudioComponentInstance;
typedef AudioComponentInstance AudioUnit;

// The one I/O component matching |desc| ('auou', 'rioc' or 'vpio', 'appl';
// zero fields match anything), after |in_component|; null when none.
AudioComponent AudioComponentFindNext(AudioComponent in_component,
                                      const AudioComponentDescription* desc);
OSStatus AudioComponentInstanceNew(AudioComponent component,
                                   AudioComponentInstance* out_instance);
OSStatus AudioUnitSetProperty(AudioUnit unit,
                              AudioUnitPropertyID id,
                              AudioUnitScope scope,
                              AudioUnitElement element,
                              const void* data,
                              UInt32 size);
OSStatus AudioUnitInitialize(AudioUnit unit);
OSStatus AudioOutputUnitStart(AudioUnit unit);
// Fills |io_data| with |frames| captured frames of bus 1 (from the input
// callback only).
OSStatus AudioUnitRender(AudioUnit unit,
                         AudioUnitRenderActionFlags* io_action_flags,
                         const AudioTimeStamp* time_stamp,
                         UInt32 bus,
                         UInt32 frames,
                         AudioBufferList* io_data);
OSStatus AudioOutputUnitStop(AudioUnit unit);
OSStatus AudioUnitUninitialize(AudioUnit unit);
OSStatus AudioComponentInstanceDispose(AudioComponentInstance instance);

#endif  // PLATFORM_AUDIO_TOOLBOX_AUDIO_UNIT_H_
