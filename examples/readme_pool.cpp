// Jobs queued to the process-wide pool run one at a time, in queue order. EnqueTask jobs
// signal the host themselves; Submit hands back a job's result (or exception) in a future.
#include <corvane/threadpool.h>

#include <condition_variable>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace cv = Kavrel::Corvane;

struct Batch {
  std::mutex mutex;  // guards `order` and `left`
  std::condition_variable done;
  std::string order;
  int left = 0;
};

static void* Step(void* batch_ptr, void* name_ptr) {
  auto& batch = *static_cast<Batch*>(batch_ptr);
  std::lock_guard<std::mutex> lock(batch.mutex);
  batch.order += static_cast<const char*>(name_ptr);
  if (--batch.left == 0) batch.done.notify_one();
  return nullptr;
}

int main() {
  cv::CThreadPool::Run();          // first: jobs are served only while the pool runs
  cv::CThreadPool::Initialize(4);  // four workers, still one job at a time
  Batch batch;
  static const char* names[] = {"a", "b", "c", "d"};
  batch.left = 4;
  for (const char* name : names) {
    cv::CThreadPool::EnqueTask2(Step, &batch, const_cast<char*>(name));
  }
  {
    std::unique_lock<std::mutex> lock(batch.mutex);
    batch.done.wait(lock, [&] { return batch.left == 0; });
  }
  std::cout << "ran in order: " << batch.order << '\n';  // ran in order: abcd

  // Any callable, move-only ones too; it runs after the jobs queued before it.
  auto text = std::make_unique<std::string>("request 12345");
  std::future<std::size_t> length =
      cv::CThreadPool::Submit([t = std::move(text)] { return t->size(); });
  std::future<void> failing =
      cv::CThreadPool::Submit([] { throw std::runtime_error("disk full"); });
  std::cout << "length: " << length.get() << '\n';  // length: 13
  try {
    failing.get();  // the job's exception, rethrown here
  } catch (const std::runtime_error& e) {
    std::cout << "job failed: " << e.what() << '\n';  // job failed: disk full
  }
  cv::CThreadPool::Exit();  // discards jobs not yet run; a running one finishes
}
