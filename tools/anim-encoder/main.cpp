// orvo-anim-encoder: writes an idle-animation file.
//   orvo-anim-encoder --draw WxH [--frames N] OUT
//       our "waiting for camera" loop at that size (N frames, default 239)
//   orvo-anim-encoder OUT PICTURE...
//       the pictures in order (PNG or any format Qt reads), all of one size
// Exit codes: 0 written, 1 a picture or the output failed, 2 bad arguments.

#include <QFile>
#include <QImage>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <vector>

#include "tools/anim-encoder/anim_encoder.h"

namespace {

// Prints both forms of the command and returns exit code 2, so callers can write return Usage().
int Usage() {
    std::fputs(
        "usage: orvo-anim-encoder --draw WxH [--frames N] OUT\n"
        "       orvo-anim-encoder OUT PICTURE...\n",
        stderr);
    return 2;
}

// Accepts exactly one 'x' between two unsigned numbers, such as "1280x720". The width must be even
// because pixels are packed in pairs, and each side must be between 1 and 8192.
bool ParseSize(const QString& text, uint32_t* w, uint32_t* h) {
    const QStringList parts = text.split(QLatin1Char('x'));
    if (parts.size() != 2)
        return false;
    bool ok_w = false;
    bool ok_h = false;
    *w = parts[0].toUInt(&ok_w);
    *h = parts[1].toUInt(&ok_h);
    return ok_w && ok_h && *w > 0 && *h > 0 && *w % 2 == 0 && *w <= 8192 && *h <= 8192;
}

// Truncates any existing file; a short write counts as a failure and is reported.
bool Write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "orvo-anim-encoder: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    if (args.isEmpty())
        return Usage();

    std::vector<QByteArray> frames;
    uint32_t width = 0;
    uint32_t height = 0;
    QString out;
    if (args[0] == QLatin1String("--draw")) {
        // Size and OUT must both follow --draw, which also guarantees that args[2] exists when it
        // is read below.
        if (args.size() < 3 || !ParseSize(args[1], &width, &height))
            return Usage();
        uint32_t count = 239;
        int next = 2;
        if (args[next] == QLatin1String("--frames")) {
            bool ok = false;
            // --frames needs its value and OUT after it.
            if (args.size() < next + 3)
                return Usage();
            count = args[next + 1].toUInt(&ok);
            if (!ok || count == 0 || count > 10000)
                return Usage();
            next += 2;
        }
        // Exactly one argument, the output path, must remain.
        if (args.size() != next + 1)
            return Usage();
        out = args[next];
        // Each frame is drawn and encoded at once, so only the encoded bytes are kept.
        for (uint32_t i = 0; i < count; ++i)
            frames.push_back(
                anim_encoder::EncodeFrame(anim_encoder::DrawWaitingFrame(width, height, i, count)));
    } else {
        if (args.size() < 2)
            return Usage();
        out = args[0];
        for (int i = 1; i < args.size(); ++i) {
            QImage image(args[i]);
            if (image.isNull()) {
                std::fprintf(stderr, "orvo-anim-encoder: cannot read %s\n", qPrintable(args[i]));
                return 1;
            }
            const auto w = static_cast<uint32_t>(image.width());
            const auto h = static_cast<uint32_t>(image.height());
            // The first picture fixes the size. Every later picture must match it exactly, or the
            // run stops with exit code 1 before anything is written.
            if (i == 1) {
                width = w;
                height = h;
                if (width % 2 != 0) {
                    std::fprintf(stderr, "orvo-anim-encoder: width must be even\n");
                    return 1;
                }
            } else if (w != width || h != height) {
                std::fprintf(stderr, "orvo-anim-encoder: %s is %ux%u, not %ux%u\n",
                             qPrintable(args[i]), w, h, width, height);
                return 1;
            }
            frames.push_back(anim_encoder::EncodeFrame(anim_encoder::FromImage(image)));
        }
    }
    // Exits with 0 only when the whole file was written.
    return Write(out, anim_encoder::BuildFile(width, height, frames)) ? 0 : 1;
}
