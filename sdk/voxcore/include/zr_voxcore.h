// The whole public interface of the SDK for Objective-C applications.
#ifndef SDK_VOXCORE_INCLUDE_ZR_VOXCORE_H_
#define SDK_VOXCORE_INCLUDE_ZR_VOXCORE_H_

#include "zr_voxcore_export.h"
#include "zr_audio_denoise_player.h"
#include "zr_realtime_asr.h"
#include "zr_realtime_tts.h"
#include "zr_soundtouch.h"
#include "zr_voxcore_log.h"

#import "zr_audio_denoise_player_objc.h"
#import "zr_realtime_asr_objc.h"
#import "zr_realtime_tts_objc.h"
#import "zr_voxcore_log_objc.h"

#endif  // SDK_VOXCORE_INCLUDE_ZR_VOXCORE_H_
