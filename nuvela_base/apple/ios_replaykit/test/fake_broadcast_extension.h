// The extension's side of the broadcast tunnel, as a broadcast upload
// extension speaks it: Darwin notifications under the application's
// identifier, one blocking POSIX connection to the application's endpoint,
// frames written as scripted, and every frame the application sends read
// back and recorded. For the tunnel's tests and the demo that plays an
// extension; it shares no code with the application side but the frame
// reader.
//
//   FakeBroadcastExtension extension("com.example.app");
//   extension.Observe("ZRBroadcastNotificatinListen");
//   extension.Post("ZRBroadcastExtensionStarted");
//   extension.WaitForNotification("ZRBroadcastNotificatinListen", 5000);
//   extension.ConnectUnix(container + "/__rp.X.mova_");
//   extension.SendAudio(48000, 2, pcm);
//   extension.WaitForFrames(2, 5000);   // type 10, then type 35
//
// Threading: one thread drives an object; a reader thread of its own
// records incoming frames under the object's lock.
#ifndef NUVELA_BASE_APPLE_IOS_REPLAYKIT_TEST_FAKE_BROADCAST_EXTENSION_H_
#define NUVELA_BASE_APPLE_IOS_REPLAYKIT_TEST_FAKE_BROADCAST_EXTENSION_H_

#include <stdint.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class FakeBroadcastExtension {
 public:
  using Frame = std::pair<uint32_t, std::vector<uint8_t>>;

  // Names are "<app_id>_<short name>".
  explicit FakeBroadcastExtension(std::string app_id);
  FakeBroadcastExtension(const FakeBroadcastExtension&) = delete;
  FakeBroadcastExtension& operator=(const FakeBroadcastExtension&) = delete;
  ~FakeBroadcastExtension();

  // Starts counting the Darwin notification |short_name|.
  void Observe(const std::string& short_name);
  void Post(const std::string& short_name);
  // Waits until |short_name| was seen |count| times; false on time-out.
  bool WaitForNotification(const std::string& short_name, int timeout_ms,
                           int count = 1);
  int NotificationCount(const std::string& short_name);

  bool ConnectUnix(const std::string& path);
  bool ConnectTcp(uint16_t port);
  // Writes raw bytes; false once the connection failed.
  bool Send(const std::vector<uint8_t>& bytes);
  bool SendFrame(uint32_t type, const std::vector<uint8_t>& body);
  bool SendAudio(uint32_t sample_rate, uint32_t channels,
                 const std::vector<uint8_t>& pcm);
  bool SendVideo(uint32_t width, uint32_t height,
                 const std::vector<uint8_t>& data);
  bool SendLog(const std::string& text);
  // Waits until the application has read every byte written; false on
  // time-out.
  bool WaitForUnread(int timeout_ms);
  // Closes the connection (abruptly, mid-frame if so written).
  void Close();

  // Waits until |count| frames arrived; false on time-out.
  bool WaitForFrames(size_t count, int timeout_ms);
  // Waits until the application closed the connection.
  bool WaitForClose(int timeout_ms);
  std::vector<Frame> frames();

 private:
  friend struct FakeExtensionAccess;
  void OnNotification(const std::string& name);
  bool Adopt(int fd);
  // The frame header, then |header| and |payload| as its body.
  bool SendParts(uint32_t type, const std::vector<uint8_t>& header,
                 const std::vector<uint8_t>& payload);
  void ReadLoop(int fd);

  const std::string app_id_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> seen_;
  std::vector<Frame> frames_;
  bool closed_ = false;
  int fd_ = -1;
  std::thread reader_;
};

#endif  // NUVELA_BASE_APPLE_IOS_REPLAYKIT_TEST_FAKE_BROADCAST_EXTENSION_H_
