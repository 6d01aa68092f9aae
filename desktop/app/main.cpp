// The desktop program: a window on the dashboard and a tray icon.

#include "shell.hpp"

int main(int argc, char** argv) {
  lumetra::desktop_lib::run(argc, argv, LUMETRA_DESKTOP_IDENTIFIER);
}
