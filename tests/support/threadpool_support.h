// Read access to the pool's state, for the pool's test programs' preconditions and figures.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include <corvane/threadpool.h>

#include "corvane/thread/sync_internal.h"  // the job-list lock's type

namespace testsupport {

struct Pool : Kavrel::Corvane::CThreadPool {
  static std::size_t Queued() {
    std::lock_guard lock(g_oJobListMutex);
    return m_pJobList.size();
  }
  // Pool threads still running: ended ones take themselves out of the list.
  static std::size_t Threads() {
    std::lock_guard lock(g_oThreadListMutex);
    return m_pThreadList.size();
  }
  static std::vector<Kavrel::Corvane::ThreadParam> Records() {
    std::lock_guard lock(g_oJobListMutex);
    std::vector<Kavrel::Corvane::ThreadParam> records;
    for (const Kavrel::Corvane::ThreadParam* record : m_pJobList) records.push_back(*record);
    return records;
  }
  static Kavrel::Corvane::RUN_STATUS Status() { return m_emStatus.load(); }
  static bool Untouched() {
    return Status() == Kavrel::Corvane::Created && Threads() == 0 && Queued() == 0;
  }
};

}  // namespace testsupport
