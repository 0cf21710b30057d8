// ObserverList: the observer lists of the sequence manager and its queues.
// Observers may be added or removed while the list is being notified.
//
//   ObserverList<TaskObserver> observers;
//   observers.AddObserver(&meter);          // a second add is ignored
//   observers.ForEach([&](TaskObserver* o) { o->OnTaskWillRun(task); });
//
// An observer removed during notification leaves an empty entry that the
// running notification skips; the entry is compacted away when the
// outermost notification ends. Observers added during notification are
// notified by it too.
//
// Threading: none; one thread owns the list.
#ifndef BASE_TASK_SEQUENCE_MANAGER_OBSERVER_LIST_H_
#define BASE_TASK_SEQUENCE_MANAGER_OBSERVER_LIST_H_

#include <stddef.h>

#include <algorithm>
#include <vector>

namespace base {
namespace sequence_manager {
namespace internal {

template <typename ObserverType>
class ObserverList {
 public:
  ObserverList() = default;
  ObserverList(const ObserverList&) = delete;
  ObserverList& operator=(const ObserverList&) = delete;

  void AddObserver(ObserverType* observer) {
    if (!HasObserver(observer))
      observers_.push_back(observer);
  }

  void RemoveObserver(ObserverType* observer) {
    auto it = std::find(observers_.begin(), observers_.end(), observer);
    if (it == observers_.end())
      return;
    if (iteration_depth_ > 0)
      *it = nullptr;
    else
      observers_.erase(it);
  }

  bool HasObserver(const ObserverType* observer) const {
    return observer && std::find(observers_.begin(), observers_.end(),
                                 observer) != observers_.end();
  }

  // True when no observer is registered.
  bool empty() const {
    return std::none_of(observers_.begin(), observers_.end(),
                        [](ObserverType* o) { return o != nullptr; });
  }

  // Calls |function| with every observer in order.
  template <typename Function>
  void ForEach(Function&& function) {
    ++iteration_depth_;
    for (size_t i = 0; i < observers_.size(); ++i) {
      if (ObserverType* observer = observers_[i])
        function(observer);
    }
    if (--iteration_depth_ == 0) {
      observers_.erase(
          std::remove(observers_.begin(), observers_.end(), nullptr),
          observers_.end());
    }
  }

 private:
  std::vector<ObserverType*> observers_;
  int iteration_depth_ = 0;
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_OBSERVER_LIST_H_
