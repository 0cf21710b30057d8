/*
 * Gathers key metrics for speech recognition and synthesis in two separate collectors and sends
 * them as serialized report messages. Counting writes straight to a collector on the caller's
 * thread, while a report request is only posted to the main queue. There the application id is
 * checked, the collector is read, the message is built and handed to the quality report sender.
 * Because the collector is read when the posted task runs, values counted between the request and
 * that moment can still join the report. Waiting for delivery relies on the same queue: its own
 * task runs behind the reports posted earlier.
 */
#include "sdk/voxcore/data_report/key_metrics_report.h"

#include <ctype.h>
#include <stddef.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/rand_util.h"
#include "base/strings/string_number_conversions.h"
#include "base/time/time.h"
#include "nuvela_base/core/base_util.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/shared_byte_buffer.h"
#include "nuvela_base/data_report/https/reliable_report_channel_https.h"
#include "nuvela_base/data_report/quality_report_sender.h"
#include "nuvela_base/data_report/report_message.h"
#include "nuvela_base/environment/mova_env_config.h"
#include "nuvela_base/logger/logging.h"
#include "nuvela_base/statistics/status_center.h"

namespace nuvela {
namespace voxcore {
namespace {

constexpr uint32_t kKeyMetricsCommand = 1004;
constexpr uint32_t kPlatformIos = 2;
// Lines go out plain: the pipeline drops a line whose numbers repeat the
// site's previous ones, and these differ mostly in their texts.
constexpr int32_t kInfo = 0;
constexpr int32_t kError = 2;

// The report of one SDK version, or null when it has nothing to say.
base::RefPtr<ReportMessage> BuildMessage(uint32_t sdk_version,
                                         const StatusReport& report,
                                         const std::string& user_id) {
  // Layout: field 1 holds version and platform, field 2 repeats once per count, field 3 once per
  // distribution with its points nested as value pairs, and field 6 holds the user. DoReport turns
  // an empty collection away before this is called.
  base::RefPtr<ReportMessage> message = MakeReportMessage();
  base::RefPtr<ReportMessage> head = message->AddMessage(1);
  head->SetUint32(1, sdk_version);
  head->SetUint32(2, kPlatformIos);
  for (const auto& count : report.counts) {
    base::RefPtr<ReportMessage> entry = message->AddMessage(2);
    entry->SetUint32(1, static_cast<uint32_t>(count.first));
    entry->SetUint32(2, static_cast<uint32_t>(count.second));
  }
  for (const auto& distribution : report.distributions) {
    base::RefPtr<ReportMessage> entry = message->AddMessage(3);
    entry->SetUint32(1, static_cast<uint32_t>(distribution.first));
    for (const auto& point : distribution.second) {
      base::RefPtr<ReportMessage> pair = entry->AddMessage(2);
      pair->SetUint32(1, static_cast<uint32_t>(point.first));
      pair->SetUint32(2, point.second);
    }
  }
  base::RefPtr<ReportMessage> user = message->AddMessage(6);
  user->SetString(1, user_id);
  user->SetUint64(2, 0);
  return message;
}

}  // namespace

KeyMetricsReporter* KeyMetricsReporter::GetInstance() {
  // Created on first use, which the language makes thread-safe, and never deleted, so tasks still
  // queued at process exit do not meet a destroyed reporter.
  static KeyMetricsReporter* const reporter = new KeyMetricsReporter();
  return reporter;
}

KeyMetricsReporter::KeyMetricsReporter()
    : asr_metrics_(std::make_unique<StatusCenter>()),
      tts_metrics_(std::make_unique<StatusCenter>()) {}

KeyMetricsReporter::~KeyMetricsReporter() = default;

StatusCenter* KeyMetricsReporter::CollectorFor(int32_t business) {
  // Any business value other than the recognition one lands in the synthesis collector.
  return business == kKeyMetricsBusinessAsr ? asr_metrics_.get()
                                            : tts_metrics_.get();
}

bool KeyMetricsReporter::ParseSdkAppId(const std::string& text,
                                       uint32_t* app_id) {
  size_t begin = 0;
  while (begin < text.size() &&
         isspace(static_cast<unsigned char>(text[begin])))
    ++begin;
  std::string rest = text.substr(begin);
  // Index where the first digit must stand: 0, or 1 behind a plus sign. An empty text (0 >= 0) and
  // a lone "+" (1 >= 1) are refused here, and so is "-5", as '-' is no digit. What follows the
  // first digit is left to StringToUint.
  size_t digits = rest.empty() || rest[0] != '+' ? 0 : 1;
  if (digits >= rest.size() || !isdigit(static_cast<unsigned char>(rest[digits])))
    return false;
  return base::StringToUint(rest, app_id);
}

void KeyMetricsReporter::CountOnce(int32_t business, uint32_t metric_id) {
  {
    std::lock_guard<std::mutex> hold(once_mutex_);
    // The key holds whether the business is recognition, not its raw value, which matches how
    // CollectorFor divides them. insert reports false for a pair already present, so a repeat
    // returns without counting. Entries are not removed after a report: once means once per
    // process.
    if (!counted_once_
             .insert({business == kKeyMetricsBusinessAsr, metric_id})
             .second)
      return;
  }
  Add(business, metric_id, 1);
}

void KeyMetricsReporter::Add(int32_t business, uint32_t metric_id,
                             uint32_t value) {
  // The collector takes a signed 32-bit value, so callers should stay at or below 2147483647.
  CollectorFor(business)->SetStatus(
      metric_id, {kStatusSum, false, static_cast<int32_t>(value), 0});
}

void KeyMetricsReporter::Report(int32_t business,
                                const std::string& sdk_app_id,
                                const std::string& user_id) {
  LogPrintPlain(kInfo, __FILE__, __LINE__,
           "[voxcore-report]Report, business:%d, sdk_app_id:%s, user_id:%s",
           business, sdk_app_id.c_str(), user_id.c_str());
  // The reporter lives for the process, so the closure may hold it plainly.
  PostToMain(FROM_HERE,
             base::BindOnce(&KeyMetricsReporter::DoReport,
                            base::Unretained(this), business, sdk_app_id,
                            user_id));
}

bool KeyMetricsReporter::WaitUntilReportsTried(
    std::chrono::milliseconds timeout) {
  // After the reports posted before it, "nuvela_main" names the channels.
  struct Answer {
    std::mutex mutex;
    bool done = false;
    std::vector<std::shared_ptr<ReliableReportChannelHttps>> channels;
  };
  // One deadline covers both the polling below and the waits on the channels. Do not call this on
  // the main queue's thread: it would block the very task it waits for until the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Shared with the posted task, because on a timeout this function returns while that task may
  // still be waiting to run and write its answer.
  auto answer = std::make_shared<Answer>();
  PostToMain(FROM_HERE, base::BindOnce(
                            [](std::shared_ptr<Answer> answer) {
                              auto channels =
                                  QualityReportSender::GetInstance()->channels();
                              std::lock_guard<std::mutex> hold(answer->mutex);
                              answer->channels = std::move(channels);
                              answer->done = true;
                            },
                            answer));
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(answer->mutex);
      if (answer->done)
        break;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool delivered = true;
  // No lock is needed any more: the task's last write to the answer was done, seen under the mutex
  // above.
  for (const auto& channel : answer->channels) {
    // Each channel gets only what is left. With a 1000 ms timeout and 300 ms spent polling, the
    // first may take 700 ms; if it uses 500, the next has 200. Past the deadline the remainder is
    // negative and is raised to 0. A channel that fails does not end the loop, and with no
    // channels the result is true.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!channel->WaitUntilTried(std::max(left, std::chrono::milliseconds(0))))
      delivered = false;
  }
  return delivered;
}

void KeyMetricsReporter::DoReport(int32_t business,
                                  const std::string& sdk_app_id,
                                  const std::string& user_id) {
  uint32_t app_id = 0;
  // Checked before the collector is read, so a report with a bad id leaves the collected values
  // untouched.
  if (!ParseSdkAppId(sdk_app_id, &app_id)) {
    LogPrintPlain(kError, __FILE__, __LINE__,
             "[voxcore-report]DoReport aborted, invalid sdk_app_id:%s",
             sdk_app_id.c_str());
    return;
  }
  // Stream 0 is never written: only this collector's own values come back.
  const StatusReport collected = CollectorFor(business)->CollectStatus(0);
  if (collected.counts.empty() && collected.distributions.empty()) {
    LogPrintPlain(kInfo, __FILE__, __LINE__,
             "[voxcore-report]DoReport skipped, no key metrics collected, "
             "sdk_app_id:%s",
             sdk_app_id.c_str());
    return;
  }
  // The application's id picks the environment, and with it the report's
  // address: each report reaches its own application's service, whichever
  // application reported before it.
  MovaEnvConfig::GetInstance()->SetSdkAppId(app_id);
  QualityReportSender* sender = QualityReportSender::GetInstance();
  // The flag only limits this log line to the first report; Init below runs for every one. It
  // needs no lock as long as DoReport runs only on the main queue.
  if (!channel_initialized_) {
    LogPrintPlain(kInfo, __FILE__, __LINE__,
             "[voxcore-report]initialize completion report channel(hold "
             "long-lived reference)");
    channel_initialized_ = true;
  }
  sender->Init();
  // The integer division drops the milliseconds: 1700000000789 becomes 1700000000000.
  const uint64_t time_ms =
      static_cast<uint64_t>(base::Time::Now().ToUnixMilliseconds() / 1000) *
      1000;
  // Every value was collected under this build's version.
  const uint32_t sdk_version = GetSdkVersionInt();
  base::RefPtr<ReportMessage> message =
      BuildMessage(sdk_version, collected, user_id);
  // The buffer is sized from the finished message, so nothing may be added to it after this line.
  // On an encoding failure the report is dropped, though its values have already been taken from
  // the collector's report.
  std::vector<uint8_t> bytes(message->ByteSize());
  if (bytes.empty() || !message->SerializeToArray(bytes.data(), bytes.size())) {
    LogPrintPlain(kError, __FILE__, __LINE__,
             "[voxcore-report]encode failed, sdk_app_id:%s, sdk_version:%u",
             sdk_app_id.c_str(), sdk_version);
    return;
  }
  LogPrintPlain(kInfo, __FILE__, __LINE__,
           "[voxcore-report]send packet, sdk_app_id:%s, sdk_version:%u, "
           "count_num:%zu, distribution_num:%zu, packet_size:%zu",
           sdk_app_id.c_str(), sdk_version, collected.counts.size(),
           collected.distributions.size(), bytes.size());
  // The id passed here is the one that chose the environment above, so both must come from the
  // same parsed value. RandInt includes both ends, and its range is never negative, so the cast
  // keeps the number as drawn.
  sender->Send(kKeyMetricsCommand,
               SharedByteBuffer::FromBytes(bytes.data(), bytes.size()), app_id,
               0, time_ms, static_cast<uint32_t>(base::RandInt(0, 2147483647)));
}

}  // namespace voxcore
}  // namespace nuvela
