// Linux kill-on-close job.
#include "platform/job.h"

namespace vornell::platform {

class JobHandle::Impl {
 public:
  void close() {}
};

JobHandle::JobHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JobHandle::JobHandle(JobHandle&&) noexcept = default;
JobHandle& JobHandle::operator=(JobHandle&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
JobHandle::~JobHandle() { close(); }

void JobHandle::close() {
  if (impl_) impl_->close();
  impl_.reset();
}

}  // namespace vornell::platform
