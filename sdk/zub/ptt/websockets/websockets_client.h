// WebsocketsClient: one secure WebSocket connection on a thread of its own,
// reporting to one observer through numbered events.
//
//   auto client = CreateWebsocketsClient();
//   client->Init();                              // starts "websockets_client"
//   client->SetObserver(observer);               // weak; may be reset
//   WebsocketsUrl url{"asr.example.com", 443, "/asr/v2/1400000001",
//                     "t=1&nonce=2", /*use_ssl=*/true, {{"X-Id", "7"}}};
//   client->Connect(url, WebsocketsOptions{10, 10, 5});   // 0: posted
//   // ... event 0 (first server message), then events 2 with the data ...
//   client->Send(pcm, 1280, kWebsocketsFrameBinary);        // 0: queued
//   client->messages_written();                  // 1 once it is on the wire
//   client->Close();                             // the loop ends at once
//   client->Uninit();                            // joins the thread
//
// Threading: Init, SetObserver, Connect, Send, Close and Uninit may be called
// from any thread (the owner's). The connection, every library call, pings
// and all events run on the client's own thread, type 707
// "websockets_client". Events reach the observer with the observer lock
// held: once SetObserver returns, the previous observer receives nothing
// more. An observer may call Send (but not SetObserver) from inside
// OnWebSocketEvent.
//
// TLS verifies the server's certificate and host name against the system
// trust store plus the CA file of the key kWebsocketsCaFileKey. Only the
// connection option verify_server_certificate (tests) turns verification
// off, with a warning per connection; no configuration key does.
//
// Close and Uninit always return: they wake the service loop at once, also
// while the host name is being looked up (the lookup runs on a thread of
// its own, which they leave behind). Uninit joins the thread once the loop
// has ended; UninitWithin waits for that only while the loop makes
// progress. At the process's exit, loops still running are stopped, and
// every client thread not yet joined is joined (waited for the same way)
// before the TLS library frees its shared state.
//
// Connecting: the host's addresses are tried in the resolver's order, the
// next one when an address cannot be reached, until one answers or the
// connect time-out (which the lookup counts against) has passed. Each
// address gets an equal share of the time left: one that drops every packet
// is given up when its share runs out, however long the service loop
// sleeps. The connect time-out covers the whole handshake (lookup, TCP, TLS
// and the upgrade's reply): a server that never answers the upgrade gives
// event 1 "Handshake timed out" when it has passed. A refused certificate
// is reported with its reason, in the words of the HTTP client ("SSL
// certificate problem: certificate has expired").
//
// Receiving: the fragments of a message, and the pieces of a frame longer
// than the library's buffer, are joined; each event 2 carries one whole
// message. A message longer than kWebsocketsMaxReceivedMessageLength is not
// delivered: event 7 reports it and the connection is torn down. With a
// receive backlog (SetReceiveBacklog), the client stops reading while its
// receiver holds more than the backlog's limit, and reads again as soon as
// it is back within it (websockets_receive_backlog.h).
//
// A service that answers the upgrade and then sends nothing is given up
// when the connect time-out has passed since the upgrade: event 1 "No
// message after the upgrade". From the first byte of a message on, the
// receive time-out takes over.
//
// Writing: a queued message is written when the client's thread next runs.
// With WebsocketsOptions::write_batch_ms above 0, binary messages do not
// wake the thread each: while a stream goes on, the thread wakes once per
// batch period and writes what came in, so audio sent every 40 ms costs one
// wake-up per period instead of one per message. Text messages always wake
// it. What the socket took is counted (messages_written), so that a sender
// can keep, and send again on a new connection, what a torn-down
// connection never wrote: the queue dies with the connection.
#ifndef SDK_ZUB_PTT_WEBSOCKETS_WEBSOCKETS_CLIENT_H_
#define SDK_ZUB_PTT_WEBSOCKETS_WEBSOCKETS_CLIENT_H_

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct lws;
struct lws_context;

namespace base {
class Thread;
}

namespace net {
class IpAddress;
}

namespace nuvela {

class TransferHostLookup;
class WebsocketsReceiveBacklog;

// The endpoint of a connection, copied at Connect.
struct WebsocketsUrl {
  std::string host;  // also the address connected to, and the TLS name
  uint32_t port = 443;
  std::string path;   // begins with "/"
  std::string query;  // without the leading "?"
  bool use_ssl = true;
  // Extra upgrade-request headers, sent once per connect in key order.
  std::map<std::string, std::string> headers;
};

// Time-outs of a connection, in seconds, and its TLS check.
struct WebsocketsOptions {
  // Connect and general time-out of the library.
  int32_t timeout_seconds = 30;
  // How long the connection may stay silent once something was received.
  int32_t receive_timeout_seconds = 5;
  // Period of the client's pings; 0 or less sends none.
  int32_t ping_interval_seconds = 2;
  // How long a queued binary message may wait for the write pass of its
  // batch, in ms; 0 or less writes each one at once.
  int32_t write_batch_ms = 0;
  // Tests only: false accepts any server certificate and host name.
  // Deliberately not a configuration key, which an application could set
  // through the public experimental API.
  bool verify_server_certificate = true;
};

// Frame types of Send.
constexpr int32_t kWebsocketsFrameText = 0;
constexpr int32_t kWebsocketsFrameBinary = 1;

// Largest message Send accepts is one byte below this.
constexpr int32_t kWebsocketsMaxMessageLength = 20480;

// Longest message received, in bytes (fragments joined): 1 MiB.
constexpr size_t kWebsocketsMaxReceivedMessageLength = size_t{1} << 20;

// Event codes of OnWebSocketEvent, by the order of a connection's life.
enum WebsocketsEvent : int32_t {
  // The first message of a connection arrived (once, just before its
  // event 2). Message empty.
  kWebsocketsEventConnected = 0,
  // The connection failed or ended before any message: the JSON body of a
  // refused upgrade where the library passes the reply on, else the
  // library's text (libwebsockets 4.1 gives only its text, e.g. "HS: ws
  // upgrade response not 101").
  kWebsocketsEventError = 1,
  // A whole message, its fragments joined: its bytes.
  kWebsocketsEventData = 2,
  // The library context could not be made: "ConnectToServer error".
  kWebsocketsEventContextFailed = 4,
  // The connection ended after its first message: a close frame, the
  // peer's TCP close or a frame cut off ("Connection closed"). Reported as
  // soon as the library sees it; the connection is then torn down.
  kWebsocketsEventClosed = 5,
  // Nothing arrived for the receive time-out after traffic: "Receive
  // timeout". The connection is then torn down.
  kWebsocketsEventReceiveTimeout = 6,
  // A message grew past kWebsocketsMaxReceivedMessageLength: "Message
  // longer than 1048576 bytes". Nothing of it is delivered or logged; the
  // connection is then closed.
  kWebsocketsEventMessageTooLong = 7,
};

// Config key read at each Connect: the path of a PEM file of extra trusted
// CAs (string, default empty).
extern const char kWebsocketsCaFileKey[];

// Receives a client's events. Called on the client thread, never
// concurrently; |message| is the caller's copy.
class WebsocketsClientObserver {
 public:
  virtual void OnWebSocketEvent(int32_t code, std::string message) = 0;
  virtual ~WebsocketsClientObserver() = default;
};

// The operations of a WebSocket client.
class WebsocketsClientInterface {
 public:
  virtual ~WebsocketsClientInterface() = default;
  // Creates and starts the client thread; a second call does nothing.
  virtual void Init() = 0;
  // Replaces the observer; an empty pointer detaches it.
  virtual void SetObserver(std::weak_ptr<WebsocketsClientObserver> observer) = 0;
  // Posts the connection attempt: 0, or 4 before Init or once the
  // process is exiting.
  virtual int32_t Connect(const WebsocketsUrl& url,
                          const WebsocketsOptions& options) = 0;
  // Queues one message: 0 queued; 4 null data or |length| of 20480 or more
  // (or negative), or an unknown type; 3 before the first received message;
  // 6 without a connection.
  virtual int32_t Send(const void* data, int32_t length, int32_t type) = 0;
  // How many messages queued since the last Connect the socket has taken,
  // in queue order. Messages not counted when the connection ends were
  // never written. Any thread.
  virtual int64_t messages_written() const = 0;
  // Asks the connection to end; returns 0 at once.
  virtual int32_t Close() = 0;
  // Ends the connection and joins the thread; safe to call twice.
  virtual void Uninit() = 0;
};

class WebsocketsClient : public WebsocketsClientInterface {
 public:
  WebsocketsClient();
  WebsocketsClient(const WebsocketsClient&) = delete;
  WebsocketsClient& operator=(const WebsocketsClient&) = delete;
  // Uninit, so that a dropped client never leaves its thread behind.
  ~WebsocketsClient() override;

  void Init() override;
  void SetObserver(std::weak_ptr<WebsocketsClientObserver> observer) override;
  int32_t Connect(const WebsocketsUrl& url,
                  const WebsocketsOptions& options) override;
  int32_t Send(const void* data, int32_t length, int32_t type) override;
  int64_t messages_written() const override;
  int32_t Close() override;
  void Uninit() override;

  // Uninit that waits for the service loop to end as long as the loop
  // makes progress, and gives up once it has made none for |wait_ms| (it
  // is stuck: frozen inside the library, or by a signal): true when it
  // ended and the thread was joined, so that nothing of it runs any more;
  // false when it was stuck, and the thread is then joined on a helper
  // thread whenever the loop ends. It takes no lock the loop may hold for
  // long: once it returns the observer receives nothing more (but an event
  // it was already being given), and messages_written() is final; a write
  // the library had not returned from within |wait_ms| counts as not
  // written.
  bool UninitWithin(int64_t wait_ms);

  // When the peer was last heard (monotonic ms, base::TimeTicks; 0 before
  // any message on this connection): the last bytes of a message arrived,
  // or reading started again after a pause for the receive backlog (what
  // waited in the socket meanwhile was not the peer's silence). Pongs do
  // not count: they show the connection alive, not the peer saying
  // anything. Any thread.
  int64_t last_heard_ms() const { return last_heard_ms_.load(); }
  // Reading is stopped for the receive backlog. Any thread.
  bool reading_paused() const { return reading_paused_flag_.load(); }

  // The backlog of the observer's unhandled messages that paces reading;
  // null (the default) reads as fast as the messages come. Set it before
  // Connect; the client wakes itself through the backlog's room callback.
  void SetReceiveBacklog(std::shared_ptr<WebsocketsReceiveBacklog> backlog);

  // Cuts the body of a refused upgrade out of the raw reply |reply|: from
  // just after the first "\r\n\r\n" up to and including the last "}";
  // empty when either is missing.
  static std::string CutReplyBody(const std::string& reply);

 private:
  friend struct WebsocketsClientCallbacks;
  friend std::shared_ptr<WebsocketsClient> CreateWebsocketsClient();

  struct Message {
    std::vector<unsigned char> buffer;  // library headroom, then the payload
    int32_t type = 0;
  };

  void DoConnect(WebsocketsUrl url, WebsocketsOptions options);
  // The addresses of |url|'s host; false (with the error reported unless
  // stopped) when there are none by |deadline_ms|.
  bool LookUp(const WebsocketsUrl& url,
              int64_t deadline_ms,
              std::vector<net::IpAddress>* addresses);
  void CancelLookup();
  // One connection to |address| and its service loop; false when no
  // attempt could be made.
  bool ConnectTo(const WebsocketsUrl& url,
                 const WebsocketsOptions& options,
                 const std::string& address,
                 unsigned int timeout_seconds);
  void WebSocketServiceLoopHandler();
  void RunServiceLoop(lws_context* context);
  void Notify(int32_t code, std::string message);
  void NotifyError(std::string message);
  void OnConnectionError(const char* in, size_t len);
  // The library callback's result (always 0).
  int OnReceive(lws* wsi, const char* in, size_t len);
  void OnClosed(int reason);
  void OnWriteable(lws* wsi);
  void OnTimer(lws* wsi);
  void AddHandshakeHeaders(lws* wsi, void* in, size_t len);
  void ArmPingTimer(lws* wsi);
  void WakeServiceLoop();
  // Service-loop timers (client thread).
  void OnReceiveDeadline();
  void OnEstablished(lws* wsi);
  void OnHandshakeDeadline();
  // Between service calls: stops reading once a delivered message took
  // the receive backlog over its limit, and starts again once it is back
  // within it.
  void PaceReading(lws* wsi);
  // Reading is on again, or over: a pause for the receive backlog ends, and
  // the backlog is told.
  void EndReadingPause();
  // Ends the connection from a timer callback and makes the loop see it.
  void EndConnectionFromTimer();
  void ArmHandshakeDeadline(int64_t at_ms);
  void OnBatchDue();
  void ArmBatchTimer();
  void ArmReceiveDeadline(int64_t at_ms);

  // 1.
  int32_t timeout_seconds_ = 30;
  int32_t receive_timeout_seconds_ = 5;
  int32_t ping_interval_seconds_ = 2;
  // 2.
  std::weak_ptr<WebsocketsClient> weak_self_;

  // Guards |connected_| and |wsi_|, written on the client thread and read
  // by Send. Never held while the library runs, so the library's close
  // callback inside context teardown may take it.
  std::mutex state_lock_;
  bool connected_ = false;
  lws* wsi_ = nullptr;

  std::mutex observer_lock_;
  std::weak_ptr<WebsocketsClientObserver> observer_;

  // The lookup the connect task waits for, so that Close can end the wait.
  std::mutex lookup_lock_;
  std::shared_ptr<TransferHostLookup> lookup_;

  std::mutex thread_lock_;  // guards |thread_| against Init/Uninit races
  std::shared_ptr<base::Thread> thread_;

  // Guards |context_| for the cross-thread wake-up; the client thread owns
  // its lifetime.
  std::mutex context_lock_;
  lws_context* context_ = nullptr;

  // Client thread only.
  int64_t last_receive_ms_ = 0;
  bool error_reported_ = false;
  bool ping_due_ = false;
  // The connection closed or failed: the service loop ends.
  bool connection_ended_ = false;
  // Another address is left to try after this one.
  bool more_addresses_ = false;
  // The present address answered (TLS or the upgrade request started).
  bool reached_ = false;
  // The present address could not be reached; the next one is tried.
  bool unreached_ = false;
  // The upgrade was answered: the handshake is over.
  bool established_ = false;
  // When a service silent since the upgrade is given up (monotonic ms).
  int64_t first_message_deadline_ms_ = 0;
  // Reading is stopped until the receive backlog has room.
  bool reading_paused_ = false;
  // A message took the backlog over its limit: reading stops once the
  // service call under way is over.
  bool stop_reading_due_ = false;
  // When the present address is given up unless it answered, and when the
  // whole handshake must be over (monotonic ms).
  int64_t address_deadline_ms_ = 0;
  int64_t connect_deadline_ms_ = 0;
  // The message being received, its fragments joined.
  std::string incoming_;
  // A message grew past the bound: the rest of what arrives is dropped.
  bool refused_message_ = false;
  std::string unreached_text_;
  // The first reason OpenSSL refused the server's certificate, 0 if none.
  int certificate_error_ = 0;
  std::string certificate_host_;
  // Certificates are not checked (WebsocketsOptions): none is refused.
  bool insecure_ = false;
  struct LoopTimers;
  LoopTimers* timers_ = nullptr;  // while the service loop runs
  std::string ca_file_;
  std::map<std::string, std::string> handshake_headers_;

  // Set before Connect; read on the client thread.
  std::shared_ptr<WebsocketsReceiveBacklog> receive_backlog_;

  std::atomic<bool> stop_{false};
  // Set by Send; the client thread asks for a writeable callback.
  std::atomic<bool> write_requested_{false};
  // A wake-up for writing is on its way: later sends ride on it.
  std::atomic<bool> write_wake_pending_{false};
  // The batch timer is armed: binary sends need not wake the thread.
  std::atomic<bool> batch_armed_{false};
  std::atomic<int32_t> write_batch_ms_{0};
  std::atomic<int64_t> messages_written_{0};
  std::atomic<int64_t> last_heard_ms_{0};
  // |reading_paused_| for other threads.
  std::atomic<bool> reading_paused_flag_{false};

  std::mutex send_lock_;
  std::deque<Message> send_queue_;

  // Guards the writes' state, not the writes: once UninitWithin has closed
  // them none starts, and it waits for one under way only up to its bound,
  // as a write stuck inside the library must not hold it.
  std::mutex write_lock_;
  std::condition_variable write_ended_;
  bool writes_closed_ = false;
  bool writing_ = false;
  // The written count UninitWithin settled on, or -1: what messages_written()
  // answers from then on.
  std::atomic<int64_t> written_at_close_{-1};
  // Set by UninitWithin without the observer lock, which an event under way
  // holds: later events are not given.
  std::atomic<bool> observer_silenced_{false};

  // Connect tasks posted and not yet over, so that UninitWithin and the
  // process's exit can wait for the loop while it is not stuck. Shared
  // with the tasks, which hold no further reference to the client (the
  // loop counts those).
  struct ConnectTasks {
    std::mutex lock;
    std::condition_variable ended;
    int count = 0;
    // Moves at every step of a connect task (loop pass, library callback,
    // teardown): a loop whose count stands still is stuck.
    std::atomic<uint64_t> progress{0};
    // Waits until no task is left while they make progress: first until
    // |first_deadline|, then for |stuck_ms| at a time while the count moved
    // since the last look (|seen| at first). False once it stood still.
    bool WaitWhileProgressing(
        uint64_t seen,
        std::chrono::steady_clock::time_point first_deadline,
        int64_t stuck_ms);
  };
  void Progressed() {
    connect_tasks_->progress.fetch_add(1, std::memory_order_relaxed);
  }
  // Ends a loop that the process's exit would otherwise race (see the .cc).
  friend struct WebsocketsExitGuard;
  const std::shared_ptr<ConnectTasks> connect_tasks_ =
      std::make_shared<ConnectTasks>();
};

// A new client owned by a shared pointer, as Connect requires.
std::shared_ptr<WebsocketsClient> CreateWebsocketsClient();

}  // namespace nuvela

#endif  // SDK_ZUB_PTT_WEBSOCKETS_WEBSOCKETS_CLIENT_H_
