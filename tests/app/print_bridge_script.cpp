// Prints the shell's bridge user script, for the script's own tests in Node.
#include <iostream>

#include "platform/gtk/gtk_shell.h"

int main() { std::cout << tarn::gtk::bridge_script(); }
