// Saves a PNG of the whole X screen, for looking at the desktop program in tests. With a
// point, also prints that pixel's colour as #rrggbb, so that a test can wait for a paint; with
// a window id after the point, the PNG is of that window and the point is in it.

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: desktop_screenshot <file.png> [x y [window]]\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  const WId window = argc == 5 ? std::strtoull(argv[4], nullptr, 0) : 0;
  const QPixmap shot = screen != nullptr ? screen->grabWindow(window) : QPixmap();
  if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "desktop_screenshot: cannot grab the screen\n");
    return 1;
  }
  if (argc >= 4) {
    const QColor colour = shot.toImage().pixelColor(std::atoi(argv[2]), std::atoi(argv[3]));
    std::printf("%s\n", qPrintable(colour.name()));
  }
  return 0;
}
