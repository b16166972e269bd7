// generate_code: the last build step. Sizes the memory kernels for this
// machine (buffer sizes from its caches and memory, the pause sets of the
// three sweep tiers) and writes them to tarn_kernels.conf beside itself in
// build/bin, where tarn reads them. Running it again with nothing changed
// leaves the file as it is.
#include <iostream>

#include "tarn/env.h"
#include "tarn/kernels.h"
#include "tarn/machine.h"
#include "tarn/text.h"

int main() {
  const tarn::Knobs knobs;  // the build sizes from the machine alone, never from test variables
  const tarn::MachineFacts facts = tarn::read_machine_facts(knobs);
  const std::string path = tarn::kernel_plan_path();
  if (path.empty()) {
    std::cerr << "generate_code: cannot tell which folder it runs from\n";
    return 1;
  }
  const std::string text = tarn::render_kernel_plan(tarn::plan_kernels(facts));
  if (auto existing = tarn::read_text_file(path); existing && *existing == text) {
    std::cout << "Memory kernels up to date: " << path << "\n";
    return 0;
  }
  std::string error;
  if (!tarn::write_whole_file(path, text, error)) {
    std::cerr << "generate_code: " << error << "\n";
    return 1;
  }
  std::cout << "Generated the memory kernels: " << path << "\n";
  return 0;
}
