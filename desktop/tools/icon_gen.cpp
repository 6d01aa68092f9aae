// Draws the desktop program's icons when it is built: the three PNG bundle icons, a Windows
// icon of six PNG images (32, 16, 24, 48, 64, 256), an Apple icon set, and the decoded
// 32 x 32 RGBA default window icon (straight alpha, rows top to bottom).

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QtEndian>

#include <cstdio>

namespace {

// Each length is a fraction of `size`, so each icon is drawn afresh at its own resolution instead
// of being scaled from another: the dot is 5.12 pixels wide at 32 and 40.96 at 256.
QImage draw_icon(int size) {
  QImage image(size, size, QImage::Format_ARGB32);
  // A new QImage has undefined pixels; without this fill the corners outside the rounded square
  // would show them.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x0b, 0x3c, 0x49));
  painter.drawRoundedRect(QRectF(0, 0, s, s), s * 0.2, s * 0.2);
  painter.setBrush(QColor(0x22, 0xb8, 0xcf));
  QPainterPath mark;
  mark.moveTo(s * 0.28, s * 0.22);
  mark.lineTo(s * 0.42, s * 0.22);
  mark.lineTo(s * 0.42, s * 0.64);
  mark.lineTo(s * 0.72, s * 0.64);
  mark.lineTo(s * 0.72, s * 0.78);
  mark.lineTo(s * 0.28, s * 0.78);
  mark.closeSubpath();
  painter.drawPath(mark);
  painter.setBrush(QColor(0xff, 0xb3, 0x2e));
  painter.drawEllipse(QRectF(s * 0.58, s * 0.22, s * 0.16, s * 0.16));
  return image;
}

// The buffer writes into `bytes` itself, so the array is the complete file in memory and its
// length is known before a container's header is written.
QByteArray png(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Converting first and then copying the raw bytes gives the same file on a host of either byte
// order.
void put16(QByteArray& out, quint16 value) {
  const quint16 le = qToLittleEndian(value);
  out.append(reinterpret_cast<const char*>(&le), 2);
}
void put32(QByteArray& out, quint32 value) {
  const quint32 le = qToLittleEndian(value);
  out.append(reinterpret_cast<const char*>(&le), 4);
}
// Apple's icon container stores its lengths big-endian, unlike the Windows one.
void put32be(QByteArray& out, quint32 value) {
  const quint32 be = qToBigEndian(value);
  out.append(reinterpret_cast<const char*>(&be), 4);
}

// The layout is a 6-byte header, one 16-byte entry per image, then the PNGs in the order of their
// entries.
QByteArray ico(const QList<int>& sizes) {
  QList<QByteArray> images;
  for (int size : sizes) {
    images.append(png(draw_icon(size)));
  }
  QByteArray out;
  put16(out, 0);
  put16(out, 1);
  put16(out, static_cast<quint16>(images.size()));
  // Offsets count from the start of the file: with six sizes the first image lies at 6 + 16 * 6 =
  // 102, and each later one follows the image before it.
  quint32 offset = 6 + 16 * static_cast<quint32>(images.size());
  for (int i = 0; i < images.size(); ++i) {
    const int size = sizes[i];
    // Width and height have one byte each, so 256 does not fit; the format writes it as 0.
    out.append(static_cast<char>(size >= 256 ? 0 : size));
    out.append(static_cast<char>(size >= 256 ? 0 : size));
    out.append('\0');
    out.append('\0');
    put16(out, 1);
    put16(out, 32);
    put32(out, static_cast<quint32>(images[i].size()));
    put32(out, offset);
    offset += static_cast<quint32>(images[i].size());
  }
  for (const QByteArray& image : images) {
    out.append(image);
  }
  return out;
}

QByteArray icns() {
  QByteArray body;
  for (const auto& [type, size] : {std::pair{"ic07", 128}, std::pair{"ic08", 256}}) {
    const QByteArray image = png(draw_icon(size));
    body.append(type, 4);
    // A chunk's length includes its own 8 bytes of type and length, and so does the length of the
    // whole file below.
    put32be(body, static_cast<quint32>(image.size() + 8));
    body.append(image);
  }
  QByteArray out("icns", 4);
  put32be(out, static_cast<quint32>(body.size() + 8));
  out.append(body);
  return out;
}

// A short write counts as a failure too. The folder must exist already, since opening a QFile
// creates none.
bool write(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
    std::fprintf(stderr, "icon_gen: cannot write %s\n", qPrintable(path));
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: icon_gen <folder>\n");
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  // 32 has to stay first: the default window icon is taken from the first entry, and another size
  // would fail the 4096-byte check below.
  const QByteArray windows_icon = ico({32, 16, 24, 48, 64, 256});
  // The default window icon is the first image of icon.ico, decoded.
  const quint32 first_size = qFromLittleEndian<quint32>(windows_icon.constData() + 6 + 8);
  // Past the 6-byte header, an entry holds its image's length at byte 8 and its offset at byte 12.
  const quint32 first_offset = qFromLittleEndian<quint32>(windows_icon.constData() + 6 + 12);
  // RGBA8888 fixes the order of the bytes in memory, whereas the order in ARGB32 depends on the
  // host.
  QImage first = QImage::fromData(windows_icon.mid(first_offset, first_size), "PNG")
                     .convertToFormat(QImage::Format_RGBA8888);
  QByteArray rgba;
  for (int y = 0; y < first.height(); ++y) {
    rgba.append(reinterpret_cast<const char*>(first.constScanLine(y)), first.width() * 4);
  }
  // The chain stops at the first failure, leaving the later files unwritten. 4096 is 32 * 32
  // pixels of 4 bytes, so an image that did not decode is caught here.
  const bool ok = write(dir + "/32x32.png", png(draw_icon(32))) &&
                  write(dir + "/128x128.png", png(draw_icon(128))) &&
                  write(dir + "/128x128@2x.png", png(draw_icon(256))) &&
                  write(dir + "/icon.icns", icns()) && write(dir + "/icon.ico", windows_icon) &&
                  rgba.size() == 4096 && write(dir + "/default_window_icon.rgba", rgba);
  return ok ? 0 : 1;
}
