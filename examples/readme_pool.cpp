// Jobs queued to the process-wide pool run one at a time, in queue order.
#include <corvane/threadpool.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

using namespace Kavrel::Corvane;

static std::atomic<int> g_sum{0};

static void* Add(void* value) {
  g_sum += *static_cast<int*>(value);
  return nullptr;
}

int main() {
  static int values[] = {1, 2, 3, 4};
  CThreadPool::Run();  // before Initialize: the workers start serving at once
  CThreadPool::Initialize(2);
  for (int& v : values) CThreadPool::EnqueTask(Add, &v);
  while (g_sum != 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  CThreadPool::Exit();
  std::cout << "sum " << g_sum << '\n';
}
