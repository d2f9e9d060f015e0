// Built as C++20, where fmt checks a format against its arguments at compile time
// (consteval): the logger's formatting forms must compile, and with CORVANE_BAD_FORMAT a
// format that does not fit its argument must be refused by the compiler.
#include <corvane/log.h>

void UseFormattingForms(Kavrel::Corvane::CLog& log) {
  log.Info("user {} took {} ms", 42, 7);
  log.Warn("{:>8}|{:x}", "right", 255);
  log.Fatal(fmt::runtime("{}"), 1);
#ifdef CORVANE_BAD_FORMAT
  log.Error("{:d}", "not a number");
#endif
}
