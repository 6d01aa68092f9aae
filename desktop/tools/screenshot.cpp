// Saves a PNG of the whole X screen, for looking at the desktop program in tests. With a
// point, also prints that pixel's colour as #rrggbb, so that a test can wait for a paint.

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: desktop_screenshot <file.png> [x y]\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  const QPixmap shot = screen != nullptr ? screen->grabWindow(0) : QPixmap();
  if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "desktop_screenshot: cannot grab the screen\n");
    return 1;
  }
  if (argc == 4) {
    const QColor colour = shot.toImage().pixelColor(std::atoi(argv[2]), std::atoi(argv[3]));
    std::printf("%s\n", qPrintable(colour.name()));
  }
  return 0;
}
