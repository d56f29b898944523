// Chart XML and whole packages through the normalisation: no crash, and a
// chart that comes back either kept its bytes or still reads, with its axis
// positions now needing no change.
#include <cstddef>
#include <cstdint>
#include <string>

#include "xlsx/normalise.h"
#include "xlsx/package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::xlsx;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto chart = normalise_chart_axes("xl/charts/chart1.xml", bytes);
  if (chart.ok() && *chart != bytes) {
    auto again = normalise_chart_axes("xl/charts/chart1.xml", *chart);
    if (!again.ok() || *again != *chart) __builtin_trap();
  }
  // Packages as inspection hands them over: within the budget first.
  auto archive = open_workbook_archive(bytes);
  if (!archive || !check_expansion_budget(**archive)) return 0;
  auto stored = normalise_core_dates(bytes);
  if (stored.ok()) {
    auto again = normalise_core_dates(*stored);
    if (!again.ok() || *again != *stored) __builtin_trap();
  }
  return 0;
}
