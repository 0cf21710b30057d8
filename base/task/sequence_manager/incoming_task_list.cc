#include "base/task/sequence_manager/incoming_task_list.h"

#include <stdint.h>

#include <new>

#include "base/threading/thread_local_storage.h"

namespace base {
namespace sequence_manager {
namespace internal {

namespace {

// Nodes a thread keeps for its next posts, and how many it keeps when it
// hands a surplus on (a chain of kCacheLimit - kCacheKeep nodes: long
// chains keep the shared list of chains short).
constexpr size_t kCacheLimit = 512;
constexpr size_t kCacheKeep = 32;
// Nodes the shared chains hold at most; beyond, returned nodes are freed.
// A burst of posts leaves up to this many for the next burst, like the
// work queues keep their storage; ReleaseFreeNodes gives them back on an
// idle moment.
constexpr size_t kSharedLimit = 1 << 17;
// What ReleaseFreeNodes leaves in the shared chains.
constexpr size_t kSharedReserve = 2 * kCacheLimit;

// A free node: its storage reused as links. Free nodes travel between
// threads in chains; the chain fields are meaningful in a chain's first node.
struct FreeNode {
  FreeNode* next;
  FreeNode* next_chain;
  size_t chain_length;
};

// Chains of returned nodes, pushed by threads with a surplus and taken all
// at once by threads that ran out, which keep one chain and push the rest
// back. Nobody pops a single entry, so an entry is never read after another
// thread took it.
std::atomic<FreeNode*> g_shared_chains{nullptr};
// About how many nodes the shared chains hold (updated after each push or
// take, so briefly behind).
std::atomic<int64_t> g_shared_count{0};

struct NodeCache {
  FreeNode* head = nullptr;
  size_t count = 0;
};

void FreeStorage(void* storage) {
  ::operator delete(storage,
                    std::align_val_t(alignof(IncomingTaskList::Node)));
}

void FreeChain(FreeNode* chain) {
  while (chain) {
    FreeNode* next = chain->next;
    FreeStorage(chain);
    chain = next;
  }
}

// Pushes the chains from |first| to |last| (linked by next_chain).
void PushChains(FreeNode* first, FreeNode* last) {
  FreeNode* head = g_shared_chains.load(std::memory_order_relaxed);
  do {
    last->next_chain = head;
  } while (!g_shared_chains.compare_exchange_weak(
      head, first, std::memory_order_release, std::memory_order_relaxed));
}

// Hands |count| nodes from |chain| (ending at |tail|) to the shared chains,
// or frees them when those hold enough.
void ReturnChain(FreeNode* chain, FreeNode* tail, size_t count) {
  tail->next = nullptr;
  if (g_shared_count.load(std::memory_order_relaxed) >=
      static_cast<int64_t>(kSharedLimit)) {
    FreeChain(chain);
    return;
  }
  chain->chain_length = count;
  PushChains(chain, chain);
  g_shared_count.fetch_add(static_cast<int64_t>(count),
                           std::memory_order_relaxed);
}

// Takes one chain of the shared ones into |cache|.
void TakeChain(NodeCache* cache) {
  FreeNode* chains =
      g_shared_chains.exchange(nullptr, std::memory_order_acquire);
  if (!chains)
    return;
  FreeNode* rest = chains->next_chain;
  if (rest) {
    FreeNode* last = rest;
    while (last->next_chain)
      last = last->next_chain;
    PushChains(rest, last);
  }
  cache->head = chains;
  cache->count = chains->chain_length;
  g_shared_count.fetch_sub(static_cast<int64_t>(chains->chain_length),
                           std::memory_order_relaxed);
}

void DeleteCache(void* value) {
  auto* cache = static_cast<NodeCache*>(value);
  if (cache->head) {
    FreeNode* tail = cache->head;
    size_t count = 1;
    while (tail->next) {
      tail = tail->next;
      ++count;
    }
    ReturnChain(cache->head, tail, count);
  }
  delete cache;
}

ThreadLocalStorage::Slot& CacheSlot() {
  static auto* slot = new ThreadLocalStorage::Slot(&DeleteCache);
  return *slot;
}

// The calling thread's cache; null while its storage is torn down.
NodeCache* CurrentCache() {
  ThreadLocalStorage::Slot& slot = CacheSlot();
  if (auto* cache = static_cast<NodeCache*>(slot.Get()))
    return cache;
  auto* cache = new NodeCache();
  if (!slot.Set(cache)) {
    delete cache;
    return nullptr;
  }
  return cache;
}

void* AllocateNode() {
  NodeCache* cache = CurrentCache();
  if (cache && !cache->head &&
      g_shared_chains.load(std::memory_order_relaxed) != nullptr) {
    TakeChain(cache);
  }
  if (cache && cache->head) {
    FreeNode* node = cache->head;
    cache->head = node->next;
    if (cache->count)
      --cache->count;
    return node;
  }
  return ::operator new(sizeof(IncomingTaskList::Node),
                        std::align_val_t(alignof(IncomingTaskList::Node)));
}

void FreeNodeStorage(void* storage) {
  NodeCache* cache = CurrentCache();
  if (!cache) {
    FreeStorage(storage);
    return;
  }
  auto* node = new (storage) FreeNode();
  node->next = cache->head;
  cache->head = node;
  if (++cache->count < kCacheLimit)
    return;
  // Keep the newest kCacheKeep, hand the rest on.
  FreeNode* last_kept = cache->head;
  size_t kept = 1;
  while (kept < kCacheKeep && last_kept->next) {
    last_kept = last_kept->next;
    ++kept;
  }
  FreeNode* surplus = last_kept->next;
  cache->count = kept;
  if (!surplus)
    return;
  last_kept->next = nullptr;
  FreeNode* tail = surplus;
  size_t surplus_count = 1;
  while (tail->next) {
    tail = tail->next;
    ++surplus_count;
  }
  ReturnChain(surplus, tail, surplus_count);
}

}  // namespace

// static
void IncomingTaskList::ReleaseFreeNodes() {
  if (g_shared_count.load(std::memory_order_relaxed) <=
      static_cast<int64_t>(kSharedReserve)) {
    return;
  }
  FreeNode* first =
      g_shared_chains.exchange(nullptr, std::memory_order_acquire);
  // Keep the first chains up to the reserve, free the others.
  size_t kept = 0;
  FreeNode* last_kept = nullptr;
  FreeNode* chain = first;
  while (chain && kept < kSharedReserve) {
    kept += chain->chain_length;
    last_kept = chain;
    chain = chain->next_chain;
  }
  int64_t freed = 0;
  while (chain) {
    FreeNode* next_chain = chain->next_chain;
    freed += static_cast<int64_t>(chain->chain_length);
    FreeChain(chain);
    chain = next_chain;
  }
  g_shared_count.fetch_sub(freed, std::memory_order_relaxed);
  if (last_kept)
    PushChains(first, last_kept);
}

IncomingTaskList::IncomingTaskList() = default;

IncomingTaskList::~IncomingTaskList() {
  Take();
  while (taken_head_) {
    Node* next = taken_head_->next_;
    DeleteNode(taken_head_);
    taken_head_ = next;
  }
}

void IncomingTaskList::Take() {
  if (empty())
    return;
  // The list runs newest first: one walk (one cache miss per node, in a
  // chain) turns it around, behind the nodes taken before.
  Node* const newest = head_.exchange(nullptr, std::memory_order_seq_cst);
  Node* oldest = nullptr;
  size_t count = 0;
  for (Node* node = newest; node;) {
    Node* const older = node->next_;
    node->next_ = oldest;
    oldest = node;
    node = older;
    ++count;
  }
  if (taken_tail_)
    taken_tail_->next_ = oldest;
  else
    taken_head_ = oldest;
  taken_tail_ = newest;
  taken_count_ += count;
}

// static
IncomingTaskList::Node* IncomingTaskList::NewNode(TaskQueueImpl* queue,
                                                  Task task) {
  Node* node = new (AllocateNode()) Node();
  node->queue_ = queue;
  node->callback_ = std::move(task.task);
  node->posted_from_ = task.posted_from;
  node->task_runner_ = task.task_runner;
  node->task_type_ = task.task_type;
  node->nestable_ = task.nestable;
  node->has_context_ = !task.delayed_run_time.is_null() ||
                       !task.queue_time.is_null() || task.task_backtrace[0] ||
                       task.ipc_hash || task.task_backtrace_overflow;
  if (node->has_context_) {
    node->delayed_run_time_ = task.delayed_run_time;
    node->queue_time_ = task.queue_time;
    node->task_backtrace_ = task.task_backtrace;
    node->ipc_hash_ = task.ipc_hash;
    node->task_backtrace_overflow_ = task.task_backtrace_overflow;
  }
  return node;
}

// static
Task IncomingTaskList::TakeTask(Node* node) {
  Task task(PostedTask(node->task_runner_, std::move(node->callback_),
                       node->posted_from_, TimeDelta(), node->nestable_,
                       node->task_type_),
            node->has_context_ ? node->delayed_run_time_ : TimeTicks(),
            /*sequence_number=*/0);
  if (node->has_context_) {
    task.queue_time = node->queue_time_;
    task.task_backtrace = node->task_backtrace_;
    task.ipc_hash = node->ipc_hash_;
    task.task_backtrace_overflow = node->task_backtrace_overflow_;
  }
  return task;
}

// static
void IncomingTaskList::DeleteNode(Node* node) {
  node->~Node();
  FreeNodeStorage(node);
}

bool IncomingTaskList::Push(Node* node) {
  Node* head = head_.load(std::memory_order_relaxed);
  do {
    node->next_ = head;
  } while (!head_.compare_exchange_weak(head, node, std::memory_order_seq_cst,
                                        std::memory_order_relaxed));
  return head == nullptr;
}

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
