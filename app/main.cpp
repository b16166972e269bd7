// tarn-gui: the Tarn Benchmark desktop program.
#include "launcher.h"

int main() { return tarn::app_main(tarn::gtk_launcher()); }
