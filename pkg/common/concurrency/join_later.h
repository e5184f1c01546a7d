// JoinLater: for an owner that stops or is destroyed on its own thread, which cannot join
// itself. The thread, which is about to return, is handed to the process's executor, and one of
// the executor's threads joins it.
#pragma once

#include <thread>

namespace taskweave::common::concurrency {

void JoinLater(std::thread thread);
void JoinLater(std::jthread thread);

}  // namespace taskweave::common::concurrency
