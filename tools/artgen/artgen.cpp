// Draws the pictures and makes the sounds that the catalogue lists, into a folder the build
// embeds as resources: pictures/<window>/<list>/<index>.png or pictures/<window>/<name>.png,
// and sounds/<name>.wav.
//
//   artgen <catalogue.json> <output folder>
#include "Pictures.h"
#include "Sounds.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

namespace {

// Writes the message on standard error after the tool's name and returns 1, so that `return
// Fail(...)` ends main with the failure code.
int Fail(const QString& what) {
    std::fprintf(stderr, "artgen: %s\n", qPrintable(what));
    return 1;
}

// Gives the entry's path inside the output folder. An entry with a "list" key goes into one folder
// per list, named by its whole-number index: window "MainFrm", list "ImageList7" and index 3 give
// pictures/MainFrm/ImageList7/3.png. Any other entry is named by its "name" key. A missing index
// reads as 0.
QString PicturePath(const QJsonObject& e) {
    const QString window = e["window"].toString();
    if (e.contains("list"))
        return QStringLiteral("pictures/%1/%2/%3.png")
            .arg(window, e["list"].toString())
            .arg(e["index"].toInt());
    return QStringLiteral("pictures/%1/%2.png").arg(window, e["name"].toString());
}

// Creates every missing folder on the way to the file's folder; it is also true when that folder
// already exists.
bool MakeFolderFor(const QString& path) {
    return QDir().mkpath(QFileInfo(path).absolutePath());
}

} // namespace

int main(int argc, char** argv) {
    // Drawing needs fonts but no screen.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Made after the platform variable is set, because the platform is chosen when the application
    // is constructed.
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) return Fail("usage: artgen <catalogue.json> <output folder>");

    QFile file(args[1]);
    if (!file.open(QIODevice::ReadOnly)) return Fail("cannot read " + args[1]);
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (doc.isNull()) return Fail(args[1] + ": " + error.errorString());
    const QDir out(args[2]);

    // Entries are handled in catalogue order and the first failure ends the run, so the files
    // written before it stay on disk. A missing size element reads as 0.
    for (const QJsonValue& v : doc.object()["pictures"].toArray()) {
        const QJsonObject e = v.toObject();
        const QJsonArray size = e["size"].toArray();
        artgen::PictureEntry pic{e["draw"].toString(),  e["variant"].toString(),
                                 e["state"].toString(), e["colour"].toString(),
                                 e["text"].toString(),  QSize(size[0].toInt(), size[1].toInt())};
        const QString path = out.filePath(PicturePath(e));
        const QImage image = artgen::Draw(pic);
        // A null image is the only sign of an unknown drawing, and it is checked before any folder
        // is made for it.
        if (image.isNull()) return Fail(PicturePath(e) + ": no drawing '" + pic.draw + "'");
        if (!MakeFolderFor(path) || !image.save(path, "PNG")) return Fail("cannot write " + path);
    }

    for (const QJsonValue& v : doc.object()["sounds"].toArray()) {
        const QJsonObject e = v.toObject();
        // An empty sample vector is taken as an unknown kind; no sound in the catalogue is empty.
        const auto samples = artgen::Synthesise(e["kind"].toString());
        const QString path = out.filePath("sounds/" + e["name"].toString() + ".wav");
        if (samples.empty()) return Fail(path + ": no sound '" + e["kind"].toString() + "'");
        if (!MakeFolderFor(path) || !artgen::WriteWav(path, samples))
            return Fail("cannot write " + path);
    }
    return 0;
}
