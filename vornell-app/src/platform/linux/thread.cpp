// Linux threads: pthreads, so that the stack size can be chosen.
#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace vornell::platform {
namespace {

// What the new thread owns; shared with the Thread object for the outcome.
struct ThreadStart {
  std::string name;
  std::function<void()> body;
  std::atomic<bool> failed{false};
};

void* thread_entry(void* raw) {
  auto start = std::shared_ptr<ThreadStart>(*static_cast<std::shared_ptr<ThreadStart>*>(raw));
  delete static_cast<std::shared_ptr<ThreadStart>*>(raw);
  if (!start->name.empty()) {
    // The kernel keeps 15 bytes and a terminator; longer names are refused.
    const std::string cut = start->name.substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
  }
  try {
    start->body();
  } catch (...) {
    start->failed.store(true);
  }
  start->body = nullptr;  // release what the body captured before the thread is seen to end
  return nullptr;
}

}  // namespace

class Thread::Impl {
 public:
  pthread_t id{};
  bool joinable = true;
  std::shared_ptr<ThreadStart> start;
};

Thread::Thread(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Thread::Thread(Thread&&) noexcept = default;
Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    detach();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Thread::~Thread() { detach(); }

Status Thread::join() {
  if (!impl_ || !impl_->joinable) return Error("thread already joined or detached");
  impl_->joinable = false;
  const int rc = pthread_join(impl_->id, nullptr);
  if (rc != 0) return Error::from_errno(rc);
  if (impl_->start->failed.load()) return Error("thread ended by an exception");
  return {};
}

void Thread::detach() {
  if (impl_ && impl_->joinable) {
    impl_->joinable = false;
    pthread_detach(impl_->id);
  }
}

Result<Thread> start_thread(const ThreadOptions& options, std::function<void()> body) {
  auto start = std::make_shared<ThreadStart>();
  start->name = options.name;
  start->body = std::move(body);

  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return Error::from_errno(rc);
  if (options.stack_size != 0) {
    if (const int rc = pthread_attr_setstacksize(&attr, options.stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      return Error::from_errno(rc);
    }
  }
  auto impl = std::make_unique<Thread::Impl>();
  impl->start = start;
  auto* handoff = new std::shared_ptr<ThreadStart>(start);
  const int rc = pthread_create(&impl->id, &attr, thread_entry, handoff);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete handoff;
    return Error::from_errno(rc);
  }
  return Thread(std::move(impl));
}

Status start_detached_thread(const ThreadOptions& options, std::function<void()> body) {
  auto thread = start_thread(options, std::move(body));
  if (!thread) return std::move(thread).error();
  thread->detach();
  return {};
}

unsigned usable_cpu_count() {
  // The set must be as large as the kernel's CPU mask; a machine with more
  // CPUs than the default set holds gets EINVAL, and a larger set is tried.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = ::sched_getaffinity(0, size, set);
    const int error = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<unsigned>(count) : 1u;
    if (error != EINVAL) break;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

}  // namespace vornell::platform
