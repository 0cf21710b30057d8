/*
 * Answers test names from one process-wide table that the scoped objects fill and empty. A lookup
 * of a stalled name parks its thread inside the hook until the name is released, removed or
 * registered anew; a table name is answered at once, and other names go to the previous hook. One
 * mutex guards the tables and counters. One condition variable serves both directions: lookups
 * announce that they have arrived or left, and the test side announces releases.
 */
#include "nuvela_base/test/scoped_resolver_names.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "nuvela_base/address_resolver.h"

namespace nuvela {
namespace test {
namespace {

class NamesHook : public AddressResolveHook {
 public:
  static NamesHook* Get() {
    static NamesHook* hook = new NamesHook();
    return hook;
  }

  bool Resolve(const std::string& host,
               std::vector<net::IpAddress>* addresses) override {
    std::unique_lock<std::mutex> hold(mutex_);
    auto stalled = stalled_.find(host);
    if (stalled != stalled_.end()) {
      ++stalled->second.blocked;
      changed_.notify_all();
      // Copied because the wait gives up the mutex, and the entry may be erased or registered
      // again meanwhile. For the same reason the name is looked up afresh afterwards instead of
      // using the old iterator.
      const uint64_t generation = stalled->second.generation;
      changed_.wait(hold, [&] {
        auto it = stalled_.find(host);
        return it == stalled_.end() || it->second.released ||
               it->second.generation != generation;
      });
      auto it = stalled_.find(host);
      // A lookup from generation 1 that wakes under generation 2 must not be counted there: it
      // would raise |left| without a matching |blocked|, and Remove could stop waiting one lookup
      // too early.
      if (it != stalled_.end() && it->second.generation == generation) {
        ++it->second.left;
        changed_.notify_all();
      }
      return true;
    }
    auto it = table_.find(host);
    if (it == table_.end()) {
      // Unlocked first, as the previous hook may take long and would otherwise hold up every other
      // lookup and the test's own calls.
      hold.unlock();
      return previous_ && previous_->Resolve(host, addresses);
    }
    for (const std::string& literal : it->second) {
      net::IpAddress address;
      // A literal that does not parse is skipped; the others keep their order.
      if (address.AssignFromIpLiteral(literal))
        addresses->push_back(address);
    }
    return true;
  }

  void Add(const ScopedResolverNames::Table& table,
           const std::vector<std::string>& stalled) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& entry : table)
      table_[entry.first] = entry.second;
    for (const std::string& name : stalled) {
      // Registering a name again restarts its counters. The new generation sets it apart from
      // lookups still parked under the earlier record.
      Stalled& entry = stalled_[name];
      entry.blocked = 0;
      entry.left = 0;
      entry.released = false;
      entry.generation = ++generation_;
    }
  }

  // Releases the stalled names' lookups and waits (a while) until they
  // have left the hook, so that a test ends with them gone.
  void Remove(const ScopedResolverNames::Table& table,
              const std::vector<std::string>& stalled) {
    std::unique_lock<std::mutex> hold(mutex_);
    ReleaseLocked(stalled);
    // The wait gives up the mutex, which the released lookups need in order to count themselves
    // out. It is bounded, so a stuck lookup delays the test's end but cannot hang it.
    changed_.wait_for(hold, std::chrono::seconds(30), [&] {
      for (const std::string& name : stalled) {
        auto it = stalled_.find(name);
        if (it != stalled_.end() && it->second.left < it->second.blocked)
          return false;
      }
      return true;
    });
    for (const auto& entry : table)
      table_.erase(entry.first);
    for (const std::string& name : stalled)
      stalled_.erase(name);
    changed_.notify_all();
  }

  void Release(const std::vector<std::string>& stalled) {
    std::lock_guard<std::mutex> hold(mutex_);
    ReleaseLocked(stalled);
  }

  bool WaitForBlocked(const std::vector<std::string>& stalled,
                      int count,
                      std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    // |blocked| does not fall when a lookup leaves, so this sums arrivals since registration: 1
    // for one name and 2 for another satisfy a count of 3.
    return changed_.wait_for(hold, timeout, [&] {
      int blocked = 0;
      for (const std::string& name : stalled) {
        auto it = stalled_.find(name);
        if (it != stalled_.end())
          blocked += it->second.blocked;
      }
      return blocked >= count;
    });
  }

 private:
  // |blocked| counts arrivals and |left| departures; their difference is the number of lookups
  // still inside the hook.
  struct Stalled {
    int blocked = 0;
    int left = 0;
    bool released = false;
    uint64_t generation = 0;
  };

  NamesHook() : previous_(AddressResolver::SetHook(this)) {}

  // The caller holds mutex_. The entry stays in place with |released| set, so later lookups of the
  // name pass straight through.
  void ReleaseLocked(const std::vector<std::string>& stalled) {
    for (const std::string& name : stalled) {
      auto it = stalled_.find(name);
      if (it != stalled_.end())
        it->second.released = true;
    }
    changed_.notify_all();
  }

  // The hook before this one; it stays installed as long as this one does.
  AddressResolveHook* const previous_;
  std::mutex mutex_;
  std::condition_variable changed_;
  ScopedResolverNames::Table table_;
  std::map<std::string, Stalled> stalled_;
  uint64_t generation_ = 0;
};

}  // namespace

ScopedResolverNames::ScopedResolverNames(Table table,
                                         std::vector<std::string> stalled)
    : table_(std::move(table)), stalled_(std::move(stalled)) {
  // Uses the members, since the parameters have been moved from by now.
  NamesHook::Get()->Add(table_, stalled_);
}

ScopedResolverNames::~ScopedResolverNames() {
  NamesHook::Get()->Remove(table_, stalled_);
}

bool ScopedResolverNames::WaitForStalledLookups(
    int count,
    std::chrono::milliseconds timeout) {
  return NamesHook::Get()->WaitForBlocked(stalled_, count, timeout);
}

void ScopedResolverNames::Release() {
  NamesHook::Get()->Release(stalled_);
}

std::optional<std::chrono::milliseconds> ScopedResolverNames::TimeWhileStalled(
    const std::function<void()>& action,
    std::chrono::milliseconds timeout) {
  std::promise<void> done;
  std::future<void> done_future = done.get_future();
  const auto start = std::chrono::steady_clock::now();
  std::thread runner([&] {
    action();
    done.set_value();
  });
  // Decided before the release below, so an action that returns only because the lookups were let
  // go still counts as not returned.
  const bool returned =
      done_future.wait_for(timeout) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - start;
  // Must come before the join: an action that waits for a stalled lookup could not end otherwise.
  // The join in turn must come before the return, as the thread refers to locals of this function.
  // The names stay released afterwards, so they no longer stall.
  Release();
  runner.join();
  if (!returned)
    return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(took);
}

}  // namespace test
}  // namespace nuvela
