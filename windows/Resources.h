// Where the windows find their pictures, sounds and skin among the program's resources. The
// build draws them from tools/artgen/catalogue.json; the names here follow that catalogue, so
// that a window asks for a picture by name and never spells a resource path itself.
//
//   pictures of an image list   :/pictures/<window>/<list>/<index>.png  (indices from 0, no gap)
//   single pictures             :/pictures/<window>/<name>.png
//   sounds (8 kHz 16-bit mono)  :/sounds/<name>.wav
//   skin style sheet            :/skin/kalvo.qss
#pragma once

#include <QPixmap>
#include <QString>
#include <QStringView>

namespace resources {

// An image list of a window: Count pictures of one size.
struct ImageList {
    const char* window;
    const char* list;
    int width;
    int height;
    int count;
};

// A single picture of a window.
struct Picture {
    const char* window;
    const char* name;
    int width;
    int height;
};

inline QString PicturePath(QStringView window, QStringView list, int index) {
    return QStringLiteral(":/pictures/%1/%2/%3.png").arg(window, list, QString::number(index));
}

inline QString PicturePath(QStringView window, QStringView name) {
    return QStringLiteral(":/pictures/%1/%2.png").arg(window, name);
}

inline QString PicturePath(const ImageList& l, int index) {
    return PicturePath(QString::fromLatin1(l.window), QString::fromLatin1(l.list), index);
}

inline QString PicturePath(const Picture& p) {
    return PicturePath(QString::fromLatin1(p.window), QString::fromLatin1(p.name));
}

// A null pixmap for an index outside the list.
inline QPixmap LoadPicture(const ImageList& l, int index) {
    if (index < 0 || index >= l.count) return {};
    return QPixmap(PicturePath(l, index));
}

inline QPixmap LoadPicture(const Picture& p) {
    return QPixmap(PicturePath(p));
}

// The folder of an image list, as TImageList::FromResource takes it.
inline QString ImageListPrefix(const ImageList& l) {
    return QStringLiteral(":/pictures/%1/%2")
        .arg(QString::fromLatin1(l.window), QString::fromLatin1(l.list));
}

inline QString SoundPath(QStringView name) {
    return QStringLiteral(":/sounds/%1.wav").arg(name);
}

inline constexpr char kSoundFolder[] = ":/sounds";
inline constexpr char kSkinPath[] = ":/skin/kalvo.qss";

// Sounds.
inline constexpr char INCALL[] = "INCALL";           // incoming-call ring, loops
inline constexpr char OUTCALL[] = "OUTCALL";         // ringback, loops
inline constexpr char SENDMESSAGE[] = "SENDMESSAGE"; // message window signal
inline constexpr char GREETING[] = "GREETING";       // the demo specialist's greeting

// Image lists of the main window.
// Picture check box glyphs: 0 checked (green tick), 1 unchecked (red cross).
inline constexpr ImageList MainFrmImageList2{"MainFrm", "ImageList2", 16, 16, 2};
// Validity icons of a service: 0 valid, 1 not started yet, 2 ends within 10 days.
inline constexpr ImageList MainFrmImageList4{"MainFrm", "ImageList4", 16, 16, 3};
// Status icons of a service: 0 phone, 1 chat, 2 pen.
inline constexpr ImageList MainFrmImageList5{"MainFrm", "ImageList5", 26, 23, 3};
// Service-column buttons: 0 "Звонки в город", 1 "Сообщения".
inline constexpr ImageList MainFrmImageList6{"MainFrm", "ImageList6", 30, 30, 2};
// Call button: 0 unavailable; hang-up 1 normal, 2 hover, 3 pressed; call 4 normal, 5 hover,
// 6 pressed.
inline constexpr ImageList MainFrmImageList7{"MainFrm", "ImageList7", 130, 44, 7};
// Send button: 0 offline; 1 normal, 2 hover, 3 pressed.
inline constexpr ImageList MainFrmImageList8{"MainFrm", "ImageList8", 47, 44, 4};

// Image lists of the call frame.
// Call-state button: 0 offline or connecting, 1 dialling, 2 talking, 3 failed, 4 normal,
// 5 hover, 6 pressed, 7 messages waiting.
inline constexpr ImageList CallFrameImageList3{"CallFrame", "ImageList3", 90, 90, 8};
// Notification-area icons, plain and messages waiting: offline 0/1, away 2/3, online 4/5,
// busy 6/7.
inline constexpr ImageList CallFrameImageList2{"CallFrame", "ImageList2", 16, 16, 8};

// Microphone pictures of the support card: 0 muted, 1 on.
inline constexpr ImageList SupportFrameImageList1{"SupportFrame", "ImageList1", 30, 27, 2};
// Login button: 0 normal, 1 hover, 2 pressed.
inline constexpr ImageList LoginFrameImageList1{"LoginFrame", "ImageList1", 46, 44, 3};
// Incoming-call window: answer and refuse buttons, 0 normal, 1 hover, 2 pressed.
inline constexpr ImageList RefuseAcceptCallFrmImageList1{"RefuseAcceptCallFrm", "ImageList1", 77,
                                                         76, 3};
inline constexpr ImageList RefuseAcceptCallFrmImageList2{"RefuseAcceptCallFrm", "ImageList2", 52,
                                                         51, 3};
// Remote-access progress records: 0 went well, 1 in progress, 2 failed.
inline constexpr ImageList LMFrmImageList1{"LMFrm", "ImageList1", 20, 15, 3};

inline constexpr ImageList kImageLists[] = {MainFrmImageList2,
                                            MainFrmImageList4,
                                            MainFrmImageList5,
                                            MainFrmImageList6,
                                            MainFrmImageList7,
                                            MainFrmImageList8,
                                            CallFrameImageList3,
                                            CallFrameImageList2,
                                            SupportFrameImageList1,
                                            LoginFrameImageList1,
                                            RefuseAcceptCallFrmImageList1,
                                            RefuseAcceptCallFrmImageList2,
                                            LMFrmImageList1};

// Single pictures.
inline constexpr Picture MainFrmIcon{"MainFrm", "Icon", 32, 32}; // the program's icon
inline constexpr Picture CallFrameImage1{"CallFrame", "Image1", 250, 115};
inline constexpr Picture LoginFrameImage1{"LoginFrame", "Image1", 250, 115};
// The incoming-call window's background on fuchsia, its transparent colour, and the same
// shape as a mask: black where the window shows (QBitmap::fromImage takes it as it is).
inline constexpr Picture RefuseAcceptCallFrmImage1{"RefuseAcceptCallFrm", "Image1", 383, 188};
inline constexpr Picture RefuseAcceptCallFrmImage1Mask{"RefuseAcceptCallFrm", "Image1Mask", 383,
                                                       188};
inline constexpr Picture SmsFrmImage1{"SmsFrm", "Image1", 16, 11}; // title icon
inline constexpr Picture SmsFrmOkBtn{"SmsFrm", "OkBtn", 54, 27};
inline constexpr Picture SmsFrmOkBtnHover{"SmsFrm", "OkBtnHover", 54, 27};
inline constexpr Picture SmsFrmOkBtnPressed{"SmsFrm", "OkBtnPressed", 54, 27};
inline constexpr Picture UpdateFrmImage1{"UpdateFrm", "Image1", 346, 111}; // update banner
inline constexpr Picture UpdateFrmImage2{"UpdateFrm", "Image2", 375, 250}; // splash
inline constexpr Picture UpdateFrmImage3{"UpdateFrm", "Image3", 375, 250}; // built-in splash
inline constexpr Picture SpecialistFrameMicBtn{"SpecialistFrame", "MicBtn", 30, 27};
// Glyphs of the skin's buttons; the style sheet uses them.
inline constexpr Picture SkinSpeedButton{"Skin", "SpeedButton", 18, 18};
inline constexpr Picture SkinSpeedButtonHover{"Skin", "SpeedButtonHover", 18, 18};
inline constexpr Picture SkinSpeedButtonPressed{"Skin", "SpeedButtonPressed", 18, 18};
inline constexpr Picture SkinSettingsButton{"Skin", "SettingsButton", 18, 18};
inline constexpr Picture SkinSettingsButtonHover{"Skin", "SettingsButtonHover", 18, 18};
inline constexpr Picture SkinSettingsButtonPressed{"Skin", "SettingsButtonPressed", 18, 18};
inline constexpr Picture SkinUpdateButton{"Skin", "UpdateButton", 16, 16};
inline constexpr Picture SkinUpdateButtonHover{"Skin", "UpdateButtonHover", 16, 16};
inline constexpr Picture SkinUpdateButtonPressed{"Skin", "UpdateButtonPressed", 16, 16};

inline constexpr Picture kPictures[] = {MainFrmIcon,
                                        CallFrameImage1,
                                        LoginFrameImage1,
                                        RefuseAcceptCallFrmImage1,
                                        RefuseAcceptCallFrmImage1Mask,
                                        SmsFrmImage1,
                                        SmsFrmOkBtn,
                                        SmsFrmOkBtnHover,
                                        SmsFrmOkBtnPressed,
                                        UpdateFrmImage1,
                                        UpdateFrmImage2,
                                        UpdateFrmImage3,
                                        SpecialistFrameMicBtn,
                                        SkinSpeedButton,
                                        SkinSpeedButtonHover,
                                        SkinSpeedButtonPressed,
                                        SkinSettingsButton,
                                        SkinSettingsButtonHover,
                                        SkinSettingsButtonPressed,
                                        SkinUpdateButton,
                                        SkinUpdateButtonHover,
                                        SkinUpdateButtonPressed};

} // namespace resources
