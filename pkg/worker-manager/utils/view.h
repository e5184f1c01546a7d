// ProcessView: the process-wide accessor of a part that the worker manager's start-up owns. The
// owner installs its part when it has started it and clears it before it stops it; readers get
// the part or null. A second owner in the same process (tests run a leader and a follower side
// by side) leaves the first one's part in place, and clears only its own.
#pragma once

#include <mutex>

namespace taskweave::worker_manager::utils {

template <class T>
class ProcessView {
 public:
  T* Get() const {
    std::lock_guard lock(mu_);
    return part_;
  }
  // Installs part unless another one is installed.
  void Set(T* part) {
    std::lock_guard lock(mu_);
    if (part_ == nullptr) part_ = part;
  }
  // Clears the view if it shows part.
  void Clear(const T* part) {
    std::lock_guard lock(mu_);
    if (part_ == part) part_ = nullptr;
  }

 private:
  mutable std::mutex mu_;
  T* part_ = nullptr;
};

}  // namespace taskweave::worker_manager::utils
