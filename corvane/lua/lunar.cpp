// LunarTracked: the record that lets a bound object die before the userdata scripts hold for
// it, so that a later call through that userdata finds no object instead of a dangling one.
#include "corvane/Lunar.h"

#include <algorithm>

#include "corvane/thread/sync_internal.h"

namespace Kavrel {
namespace Corvane {

namespace lunar_detail {

std::mutex& TrackLock() {
  // Never destroyed: packets and states may still die while the process exits.
  static sync_internal::NoDestructor<std::mutex> lock;
  return *lock;
}

}  // namespace lunar_detail

LunarTracked::~LunarTracked() {
  // No userdata can be made for a dying object, so a count of 0 cannot grow meanwhile.
  if (m_nWrappers.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> lock(lunar_detail::TrackLock());
  if (m_oFirst.pPayload) m_oFirst.pClear(m_oFirst.pPayload);
  for (const Wrapper& w : m_vMore) w.pClear(w.pPayload);
}

void LunarTracked::Attach(const Wrapper& w) {
  if (!m_oFirst.pPayload) {
    m_oFirst = w;
  } else {
    m_vMore.push_back(w);
  }
  m_nWrappers.store(m_nWrappers.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void LunarTracked::Detach(void* pPayload) {
  if (m_oFirst.pPayload == pPayload) {
    if (m_vMore.empty()) {
      m_oFirst = Wrapper{nullptr, nullptr};
    } else {
      m_oFirst = m_vMore.back();
      m_vMore.pop_back();
    }
  } else {
    auto it = std::find_if(m_vMore.begin(), m_vMore.end(),
                           [&](const Wrapper& w) { return w.pPayload == pPayload; });
    if (it == m_vMore.end()) return;
    *it = m_vMore.back();
    m_vMore.pop_back();
  }
  m_nWrappers.store(m_nWrappers.load(std::memory_order_relaxed) - 1, std::memory_order_release);
}

}  // namespace Corvane
}  // namespace Kavrel
