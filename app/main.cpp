// tarn-gui: the Tarn Benchmark desktop program.
#include <cstdio>
#include <cstdlib>

#include "launcher.h"

int main() {
  const int code = tarn::app_main(tarn::gtk_launcher());
  // Worker threads may still hold the backend; end without tearing it down.
  std::fflush(nullptr);
  std::_Exit(code);
}
