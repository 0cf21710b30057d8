// CaptureAttachment: the capture tracks of the audio I/O service and the
// recorder's run state, changed as one decision under one lock, so that the
// recorder runs exactly while at least one capture track is attached,
// whichever threads add and remove tracks or replace the recorder.
//
//   CaptureAttachment attachment(&road);   // road: a CaptureAttachment::Road
//   attachment.Attach(asr_writer);     // first track: road.StartCapture()
//   attachment.Attach(dump_writer);    // recorder already running
//   attachment.Detach(asr_writer);
//   attachment.Detach(dump_writer);    // last track: road.StopCapture()
//
// Without the one lock, a removal of the last track that has decided to stop
// the recorder and an addition that has decided to start it could run their
// device calls in either order, leaving a track attached to a stopped
// recorder (a recognition session hearing nothing).
//
// Threading: every operation on any control thread, never on a device
// thread: the road starts and stops the recorder under the lock, and a stop
// waits for the recorder's running callback. The road must not call back
// into the attachment, and nothing on the capture path takes its lock.
#ifndef AUDIO_ENGINE2_IO_SERVICE_CAPTURE_ATTACHMENT_H_
#define AUDIO_ENGINE2_IO_SERVICE_CAPTURE_ATTACHMENT_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>

#include "audio/engine2/audio_track.h"

namespace nuvela {

class CaptureAttachment {
 public:
  // What the attachment drives: the capture road's track list and the
  // recorder. Every call comes with the attachment lock held.
  class Road {
   public:
    // Tracks held by the capture road.
    virtual int32_t CaptureTrackCount() = 0;
    // Hands |track| to the road (a track already held is kept once).
    virtual void AttachCaptureTrack(
        const std::shared_ptr<AudioTrackWriter>& track) = 0;
    // Takes |track| back (nothing when it is not held).
    virtual void DetachCaptureTrack(
        const std::shared_ptr<AudioTrackWriter>& track) = 0;
    // The first track came: make the devices and start the recorder.
    virtual void StartCapture() = 0;
    // The last track went: stop the recorder.
    virtual void StopCapture() = 0;

   protected:
    virtual ~Road() = default;
  };

  // |road| must outlive the attachment.
  explicit CaptureAttachment(Road* road);
  CaptureAttachment(const CaptureAttachment&) = delete;
  CaptureAttachment& operator=(const CaptureAttachment&) = delete;
  ~CaptureAttachment();

  // Attaches |track| (not null); starts capturing when it is the first.
  void Attach(const std::shared_ptr<AudioTrackWriter>& track);
  // Detaches |track| (not null); stops capturing when it was the last.
  void Detach(const std::shared_ptr<AudioTrackWriter>& track);
  // Runs |swap| (a recorder replacement, which stops the old recorder and
  // starts the new one when the old one ran) with no attach or detach
  // deciding between its stop and its start.
  void ReplaceRecorder(const std::function<void()>& swap);

 private:
  Road* const road_;
  // Serialises the decisions above and the device calls they make.
  std::mutex mutex_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_IO_SERVICE_CAPTURE_ATTACHMENT_H_
