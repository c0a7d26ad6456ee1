// Raises a worker fault and prints its stack text: the shipped program's debug data is cut
// down (slim_program.cmake), and check_stack_text.cmake runs this program after the same cut
// to see that the text still names functions and file:line.
#include <cstdio>

#include "pkg/plugin/worker_fault.h"

int main() {
  try {
    tarnvik::plugin::ThrowIndexFault(5, 2);
  } catch (const tarnvik::plugin::WorkerFault& fault) {
    std::fputs(fault.stack().c_str(), stdout);
    return 0;
  }
  return 1;
}
