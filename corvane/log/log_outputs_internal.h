// Internal to the library (not installed): the outputs a logger has beside its file. Each is
// a LineSink made from the logger's OutputContext; the writer hands each batch to every one of
// them in the order of the list, and End stops them in that order.
#pragma once

#include <cstddef>
#include <tuple>
#include <utility>

#include "corvane/log/log_sink_internal.h"
#include "corvane/log/outputs/journal_internal.h"
#include "corvane/log/outputs/netlog_internal.h"
#include "corvane/log/outputs/syslog_internal.h"

namespace Kavrel {
namespace Corvane {
namespace log_internal {

template <typename... Sinks>
class OutputList {
 public:
  // Each output made in its place from `context`.
  explicit OutputList(const OutputContext& context)
      : m_sinks(static_cast<typename ContextFor<Sinks>::type>(context)...) {}

  // The output of type `Sink`, for the public call that enables it.
  template <typename Sink>
  Sink& Get() {
    return std::get<Sink>(m_sinks);
  }
  // `f(sink)` for every output, in the order of the list.
  template <typename F>
  void ForEach(F f) {
    std::apply([&](auto&... sink) { (f(static_cast<LineSink&>(sink)), ...); }, m_sinks);
  }

 private:
  template <typename>
  struct ContextFor {
    using type = const OutputContext&;
  };
  std::tuple<Sinks...> m_sinks;
};

// The list. A new output is a LineSink with a constructor taking the OutputContext, and one
// entry here.
using OutputsBase = OutputList<netlog_internal::NetworkLog, syslog_internal::SyslogRoute,
                               journal_internal::JournalSink>;
struct Outputs : OutputsBase {
  using OutputsBase::OutputsBase;
};

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
