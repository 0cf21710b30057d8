/*
 * Reads the road's track count around each change, under one mutex, and turns its edges into
 * recorder starts and stops.
 */
#include "audio/engine2/io_service/capture_attachment.h"

namespace nuvela {

CaptureAttachment::CaptureAttachment(Road* road) : road_(road) {}

CaptureAttachment::~CaptureAttachment() = default;

void CaptureAttachment::Attach(const std::shared_ptr<AudioTrackWriter>& track) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int32_t before = road_->CaptureTrackCount();
  road_->AttachCaptureTrack(track);
  if (before == 0)
    road_->StartCapture();
}

void CaptureAttachment::Detach(const std::shared_ptr<AudioTrackWriter>& track) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The earlier count tells removal of the last track from a detach on an already empty road,
  // which must not stop the recorder.
  const int32_t before = road_->CaptureTrackCount();
  road_->DetachCaptureTrack(track);
  if (before >= 1 && road_->CaptureTrackCount() == 0)
    road_->StopCapture();
}

void CaptureAttachment::ReplaceRecorder(const std::function<void()>& swap) {
  std::lock_guard<std::mutex> lock(mutex_);
  swap();
}

}  // namespace nuvela
