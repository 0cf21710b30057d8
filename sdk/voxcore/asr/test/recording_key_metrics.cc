/*
 * Implements KeyMetricsReporter by turning calls into text lines in one process-wide list, which
 * TakeRecordedKeyMetrics empties. CountOnce first filters repeats through a set under the same
 * lock. That set outlives a take, so a pair counted earlier adds no line later in the process.
 */
#include "sdk/voxcore/asr/test/recording_key_metrics.h"

#include <mutex>
#include <set>
#include <utility>

#include "sdk/voxcore/data_report/key_metrics_report.h"

namespace nuvela {
namespace voxcore {
namespace {

struct Record {
  std::mutex lock;
  std::vector<std::string> calls;
  std::set<std::pair<int32_t, uint32_t>> counted;
};

// Never deleted, so calls made during static destruction still find a live record.
Record& TheRecord() {
  static Record* record = new Record();
  return *record;
}

void Keep(std::string line) {
  std::lock_guard<std::mutex> lock(TheRecord().lock);
  TheRecord().calls.push_back(std::move(line));
}

}  // namespace

KeyMetricsReporter* KeyMetricsReporter::GetInstance() {
  static KeyMetricsReporter* reporter = new KeyMetricsReporter();
  return reporter;
}

void KeyMetricsReporter::CountOnce(int32_t business, uint32_t metric_id) {
  {
    // The scope ends before Keep, which takes the same non-recursive mutex and would otherwise
    // deadlock.
    std::lock_guard<std::mutex> lock(TheRecord().lock);
    if (!TheRecord().counted.insert({business, metric_id}).second)
      return;
  }
  Keep("CountOnce " + std::to_string(business) + " " +
       std::to_string(metric_id));
}

void KeyMetricsReporter::Add(int32_t business, uint32_t metric_id,
                             uint32_t value) {
  Keep("Add " + std::to_string(business) + " " + std::to_string(metric_id) +
       " " + std::to_string(value));
}

void KeyMetricsReporter::Report(int32_t business, const std::string& sdk_app_id,
                                const std::string& user_id) {
  Keep("Report " + std::to_string(business) + " " + sdk_app_id + " " +
       user_id);
}

std::vector<std::string> TakeRecordedKeyMetrics() {
  std::lock_guard<std::mutex> lock(TheRecord().lock);
  std::vector<std::string> calls;
  // Swapping under the lock hands each line to exactly one take.
  calls.swap(TheRecord().calls);
  return calls;
}

}  // namespace voxcore
}  // namespace nuvela
